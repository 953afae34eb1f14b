// The bytes of the conversions the logging formats itself, exactly as glibc's printf makes
// them: %d %i %u %x %X %c %s %p with the flags '-' and '0' and a width (elog_format.cpp says
// which of them count as such). One copy for both of their writers: the formatter, whose output
// checks its room at every step and cuts the message there (Out in elog_format.cpp), and the
// drain's made site lines, which write without a check once they know the whole line fits
// (Placed, below).
//
// An output O offers put(text, n), fill(c, n), and place(n, write), which lets write(at) put
// n bytes (at most 20, digits) straight where they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/easylogger/inc/elog_digits.h"
#include "util/text/IntegerText.h"

namespace elog_convert {

// What of a conversion as written its bytes depend on ('-' clears '0', as printf does).
struct Spec {
    size_t width;
    bool left;
    bool zero;
};

// Writes at a place that has room for all of it.
struct Placed {
    char* at;

    void put(const char* text, size_t n) {
        std::memcpy(at, text, n);
        at += n;
    }
    void fill(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) at[i] = c;
        at += n;
    }
    template <typename Write>
    void place(size_t n, Write write) {
        write(at);
        at += n;
    }
};

inline size_t padOf(const Spec& s, size_t len) { return s.width > len ? s.width - len : 0; }

// sign (signLen bytes), then a body of n bytes that write(at) puts in place, padded to the
// width: spaces before the sign, zeros after it, or spaces after the body.
template <typename O, typename Write>
inline void padded(O& o, const Spec& s, const char* sign, size_t signLen, size_t n, Write write) {
    const size_t pad = padOf(s, signLen + n);
    if (pad > 0 && !s.left && !s.zero) o.fill(' ', pad);
    if (signLen > 0) o.put(sign, signLen);
    if (pad > 0 && s.zero) o.fill('0', pad);
    o.place(n, write);
    if (pad > 0 && s.left) o.fill(' ', pad);
}

// A text of n bytes, padded with spaces to the width.
template <typename O>
inline void putText(O& o, const Spec& s, const char* text, size_t n) {
    const size_t pad = padOf(s, n);
    if (pad > 0 && !s.left) o.fill(' ', pad);
    o.put(text, n);
    if (pad > 0 && s.left) o.fill(' ', pad);
}

// The decimal digits of m after sign: 32-bit digits while m fits (a 64-bit division is a
// library call on 32-bit ARM).
template <typename O>
inline void putDecimal(O& o, const Spec& s, const char* sign, size_t signLen, uint64_t m) {
    if (m >> 32 == 0) {
        const uint32_t w = static_cast<uint32_t>(m);
        const int n = elog_digits::decimalLength(w);
        padded(o, s, sign, signLen, static_cast<size_t>(n),
               [w, n](char* at) { elog_digits::putDecimal(at, w, n); });
        return;
    }
    char buf[24];
    const char* first = inttext::decimal(buf + sizeof buf, m);
    const size_t n = static_cast<size_t>(buf + sizeof buf - first);
    padded(o, s, sign, signLen, n, [first, n](char* at) { std::memcpy(at, first, n); });
}

template <typename O>
inline void putSigned(O& o, const Spec& s, int64_t v) {
    const bool negative = v < 0;
    putDecimal(o, s, "-", negative ? 1 : 0,
               negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

template <typename O>
inline void putUnsigned(O& o, const Spec& s, uint64_t v) {
    putDecimal(o, s, "", 0, v);
}

// "%x" (or "%X", upper), after sign ("0x" for %p).
template <typename O>
inline void putHex(O& o, const Spec& s, const char* sign, size_t signLen, uint64_t v, bool upper) {
    if (v >> 32 == 0) {
        const uint32_t w = static_cast<uint32_t>(v);
        const int n = elog_digits::hexLength(w);
        const elog_digits::HexPairs& pairs = upper ? elog_digits::kUpperHex : elog_digits::kLowerHex;
        padded(o, s, sign, signLen, static_cast<size_t>(n),
               [w, n, &pairs](char* at) { elog_digits::putHex(at, w, n, pairs); });
        return;
    }
    char buf[24];
    const char* first = inttext::hexadecimal(buf + sizeof buf, v, upper);
    const size_t n = static_cast<size_t>(buf + sizeof buf - first);
    padded(o, s, sign, signLen, n, [first, n](char* at) { std::memcpy(at, first, n); });
}

template <typename O>
inline void putChar(O& o, const Spec& s, char c) {
    putText(o, s, &c, 1);
}

// A pointer other than null (glibc prints "(nil)" for that, which the C library makes).
template <typename O>
inline void putPointer(O& o, const Spec& s, uintptr_t v) {
    putHex(o, s, "0x", 2, v, false);
}

}  // namespace elog_convert
