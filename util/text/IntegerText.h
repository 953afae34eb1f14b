// Integer texts with exactly the C library's bytes on the controller: the digits of "%d",
// "%u", "%x" and "%X" (with the "%0<width>" padding), and numbers read as strtol reads them
// where long has 32 bits. One copy, header-only and free of everything else, so that the
// plug-in's reply path, its logging core and the tools that read parameters as the plug-in
// does share it.
//
//   decimal(end, 4660)          "4660"      written backwards, ending at end
//   hexadecimal(end, 4660)      "1234"      ("ABC" with upper for 2748)
//   putDec(out, -7, 3)          "-07"       "%03d", written forwards from out
//   putHex(out, 0xb, 2)         "0b"        "%02x"
//   read32(" -0x1Fz", 16)       -31         strtol's white space, sign, prefix and stop rules
//   read32("99999999999", 10)   2147483647  clamped to the signed 32-bit range
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace inttext {

// Decimal digits of v written backwards so that they end just before `end`; returns the
// first. At most 20 digits. The digits divide by the constant 10 (a multiplication), in 32
// bits once the value fits, since a 64-bit division is a library call on 32-bit ARM.
template <typename Unsigned>
inline char* decimal(char* end, Unsigned v) {
    static_assert(std::is_unsigned<Unsigned>::value, "digits of a magnitude");
    char* p = end;
    if constexpr (sizeof(Unsigned) > sizeof(uint32_t)) {
        while (v > 0xFFFFFFFFu) {
            *--p = static_cast<char>('0' + v % 10u);
            v /= 10u;
        }
    }
    uint32_t w = static_cast<uint32_t>(v);
    do {
        *--p = static_cast<char>('0' + w % 10u);
        w /= 10u;
    } while (w != 0);
    return p;
}

// Hexadecimal digits of v, lower case unless upper, written backwards so that they end just
// before `end`; returns the first. At most 16 digits.
template <typename Unsigned>
inline char* hexadecimal(char* end, Unsigned v, bool upper = false) {
    static_assert(std::is_unsigned<Unsigned>::value, "digits of a magnitude");
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[v & 0xFu];
        v >>= 4;
    } while (v != 0);
    return p;
}

// Number of decimal digits of v.
inline int decimalLength(uint32_t v) {
    int n = 1;
    for (uint32_t bound = 10; n < 10 && v >= bound; bound *= 10) ++n;
    return n;
}

// Number of hexadecimal digits of v.
inline int hexadecimalLength(uint32_t v) {
    int n = 1;
    while (n < 8 && (v >> (4 * n)) != 0) ++n;
    return n;
}

// Zeros at out up to first, where the digits begin: the "%0<width>" padding.
inline void padZeros(char* out, char* first) {
    while (first != out) *--first = '0';
}

// "%d" and "%0<width>d" of v at out; returns the end. At most 11 characters (or width). The
// digits go straight to their place, written backwards from the end.
inline char* putDec(char* out, int32_t v, int width = 0) {
    const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    if (v < 0) {
        *out++ = '-';
        --width;  // the sign counts in the width
    }
    const int n = decimalLength(magnitude);
    char* const end = out + (n > width ? n : width);
    padZeros(out, decimal(end, magnitude));
    return end;
}

// "%x" and "%0<width>x" of v at out; returns the end. At most 8 characters (or width).
inline char* putHex(char* out, uint32_t v, int width = 0) {
    const int n = hexadecimalLength(v);
    char* const end = out + (n > width ? n : width);
    padZeros(out, hexadecimal(end, v));
    return end;
}

// The number rule of the controller, where long has 32 bits: strtol's white space, sign,
// prefix and stop rules for base 10 or 16, with results beyond the signed 32-bit range
// clamped to its limits; errno is left as it was. strtoll reads the same digits, and clamping
// its wider result gives exactly what a 32-bit strtol returns, on x86_64 and armhf alike.
// Parameter texts are nearly always bare digits (7 hexadecimal or 9 decimal digits at most
// cannot overflow), and those are read here directly: strtol gives the same for them in any
// locale.
// The value of a digit character in bases up to 16, or 16 for any other character: one load
// per character where three ranges were compared.
inline uint8_t digitValue(char c) {
    static constexpr uint8_t kNone = 16;
    struct Table {
        uint8_t value[256];
        constexpr Table() : value() {
            for (int i = 0; i < 256; ++i) value[i] = kNone;
            for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
            for (int i = 0; i < 6; ++i) {
                value['a' + i] = static_cast<uint8_t>(10 + i);
                value['A' + i] = static_cast<uint8_t>(10 + i);
            }
        }
    };
    static constexpr Table kTable;
    return kTable.value[static_cast<unsigned char>(c)];
}

inline int32_t read32(const char* text, int base) {
    const int limit = base == 16 ? 7 : base == 10 ? 9 : 0;
    uint32_t fast = 0;
    int i = 0;
    for (; i < limit; ++i) {
        const uint32_t digit = digitValue(text[i]);
        if (digit >= static_cast<uint32_t>(base)) break;
        fast = fast * static_cast<uint32_t>(base) + digit;
    }
    if (i > 0 && text[i] == '\0') return static_cast<int32_t>(fast);

    const int savedErrno = errno;
    const long long v = std::strtoll(text, nullptr, base);
    errno = savedErrno;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace inttext
