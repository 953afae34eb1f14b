// Digits of the logging's hot path, written straight to their place, two or three at a time: the
// microseconds of every time text, and the numbers of the drain's made lines ("%d", "%u",
// "%x", "%X" of 32-bit values). Each line has a few of them, and on 32-bit ARM a digit at a
// time (a division by 10 each) costs as much as the rest of the number's conversion.
//
//   putMicros(out, 42)        "000042"  six digits, as "%06ld" of 0 to 999999
//   decimalLength(0)          1
//   putDecimal(out, 4660, 4)  "4660"    the count from decimalLength
//   hexLength(0x300ab)        5
//   putHex(out, 0x300ab, 5, kLowerHex)   "300ab"
//
// The drain's site lines, which have room after each number, write them as whole words instead:
//   putHexWhole(out, 0x300ab, kLowerHex)     5, "300ab" and three bytes more
//   putSmallDecimal(out, 42)                 2, "42" and two bytes more (below 1000)
#pragma once

#include <cstdint>
#include <cstring>

namespace elog_digits {

// The tables are defined once (elog_digits.cpp) and hidden in the library: on 32-bit ARM such a
// table is one PC-relative address away, where an inline one is read through the GOT.
#define ELOG_DIGITS_TABLE __attribute__((visibility("hidden")))

// "00" to "99".
struct Pairs {
    char text[200];
    constexpr Pairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
extern const Pairs kPairs ELOG_DIGITS_TABLE;

// "00" to "ff" (or "FF"), byte by byte.
struct HexPairs {
    char text[512];
    constexpr explicit HexPairs(const char* digits) : text() {
        for (int i = 0; i < 256; ++i) {
            text[2 * i] = digits[i >> 4];
            text[2 * i + 1] = digits[i & 15];
        }
    }
};
extern const HexPairs kLowerHex ELOG_DIGITS_TABLE;
extern const HexPairs kUpperHex ELOG_DIGITS_TABLE;

inline void putPair(char* out, const char* pair) { std::memcpy(out, pair, 2); }

inline int decimalLength(uint32_t v) {
    static constexpr uint32_t kPowers[10] = {1,      10,      100,      1000,      10000,
                                             100000, 1000000, 10000000, 100000000, 1000000000};
    // log10 from the bit length (1233 / 4096 is just above log10(2)), then one compare; v | 1
    // gives 0 its one digit and changes no other count.
    const int guess = ((32 - __builtin_clz(v | 1)) * 1233) >> 12;
    return guess + ((v | 1) >= kPowers[guess]);
}

// The `length` digits of v (decimalLength(v)) at out.
inline void putDecimal(char* out, uint32_t v, int length) {
    char* p = out + length;
    while (v >= 100) {
        const uint32_t q = v / 100;
        p -= 2;
        putPair(p, kPairs.text + 2 * (v - q * 100));
        v = q;
    }
    if (v >= 10)
        putPair(p - 2, kPairs.text + 2 * v);
    else
        p[-1] = static_cast<char>('0' + v);
}

inline int hexLength(uint32_t v) { return (35 - __builtin_clz(v | 1)) >> 2; }

// The `length` hexadecimal digits of v (hexLength(v)) at out.
inline void putHex(char* out, uint32_t v, int length, const HexPairs& pairs) {
    char* p = out + length;
    while (v >= 0x100) {
        p -= 2;
        putPair(p, pairs.text + 2 * (v & 0xFF));
        v >>= 8;
    }
    if (v >= 0x10)
        putPair(p - 2, pairs.text + 2 * v);
    else
        p[-1] = pairs.text[2 * v + 1];
}

// The hexadecimal digits of v at out, their count returned, as eight bytes whatever the count:
// v moved up to the top nibble, so that the first of its four pairs is its first digit. The
// bytes after the digits are left for the next text to overwrite.
inline int putHexWhole(char* out, uint32_t v, const HexPairs& pairs) {
    const int n = hexLength(v);
    const uint32_t top = v << (32 - 4 * n);
    putPair(out, pairs.text + 2 * (top >> 24));
    putPair(out + 2, pairs.text + 2 * (top >> 16 & 0xFFu));
    putPair(out + 4, pairs.text + 2 * (top >> 8 & 0xFFu));
    putPair(out + 6, pairs.text + 2 * (top & 0xFFu));
    return n;
}

// "000" to "999", each in four bytes: its three digits, then the count of its digits without
// the leading zeros.
struct Triples {
    static constexpr uint32_t kBelow = 1000;
    char text[4 * kBelow];
    constexpr Triples() : text() {
        for (uint32_t v = 0; v < kBelow; ++v) {
            text[4 * v] = static_cast<char>('0' + v / 100);
            text[4 * v + 1] = static_cast<char>('0' + v / 10 % 10);
            text[4 * v + 2] = static_cast<char>('0' + v % 10);
            text[4 * v + 3] = static_cast<char>(v >= 100 ? 3 : v >= 10 ? 2 : 1);
        }
    }
};
extern const Triples kTriples ELOG_DIGITS_TABLE;

// The decimal digits of v (below Triples::kBelow) at out, their count returned, as four bytes
// whatever the count (the bytes after the digits are left for the next text): the word from
// v's first digit in its triple.
inline int putSmallDecimal(char* out, uint32_t v) {
    const char* triple = kTriples.text + 4 * v;
    const int n = triple[3];
    std::memcpy(out, triple + 3 - n, 4);
    return n;
}

// Six digits of usec (below 1,000,000): two triples, by one division by a constant; the
// second's copy writes over the byte the first wrote beyond its three.
inline void putMicros(char* out, uint32_t usec) {
    const uint32_t high = usec / 1000;
    std::memcpy(out, kTriples.text + 4 * high, 4);
    std::memcpy(out + 3, kTriples.text + 4 * (usec - high * 1000), 3);
}

}  // namespace elog_digits
