// Parameter texts are parsed at every use with the controller's 32-bit strtol rules:
// white space, one sign, optional 0x for hexadecimal, stop at the first non-digit, no digits
// give 0, clamped to the signed 32-bit range. Numbers become texts with exactly the bytes of
// the C library's "%d", "%x", "%.4f" and "%3lf"; the integer digits are those of
// IntegerText.h, which the logging core writes with too.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "interface/HostModel.h"
#include "util/text/IntegerText.h"

inline int32_t parseHex32(const std::string& text) { return inttext::read32(text.c_str(), 16); }
inline int32_t parseDec32(const std::string& text) { return inttext::read32(text.c_str(), 10); }

// The same n bytes, compared four at a time in line: the keys are a dozen bytes, and the C
// library's memcmp on the controller costs more than a hundred instructions a call.
inline bool sameBytes(const char* a, const char* b, size_t n) {
    for (; n >= 4; n -= 4, a += 4, b += 4) {
        uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        if (x != y) return false;
    }
    for (; n > 0; --n)
        if (*a++ != *b++) return false;
    return true;
}

// Equal texts.
inline bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// The text is exactly the literal.
template <size_t N>
inline bool isText(const std::string& text, const char (&literal)[N]) {
    return text.size() == N - 1 && sameBytes(text.data(), literal, N - 1);
}

using ParamMap = std::map<std::string, std::string>;

// What an absent key reads as.
inline const std::string kAbsentParam;

// A point has a handful of parameters: walking them with a length check and an inline
// compare costs a fraction of the tree search's string compares. A larger map is searched.
constexpr size_t kParamWalkLimit = 8;

// A parameter's text, or empty text when the key is absent; the map is never extended.
inline const std::string& paramText(const ParamMap& params, const std::string& key) {
    if (params.size() <= kParamWalkLimit) {
        for (const auto& entry : params)
            if (sameText(entry.first, key)) return entry.second;
        return kAbsentParam;
    }
    const auto it = params.find(key);
    return it == params.end() ? kAbsentParam : it->second;
}

// Texts ordered as std::string orders them (bytes as unsigned numbers, then length), four
// bytes at a time in line: negative, zero or positive.
inline int compareText(const std::string& a, const std::string& b) {
    const char* x = a.data();
    const char* y = b.data();
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (; n >= 4; n -= 4, x += 4, y += 4) {
        uint32_t u, v;
        std::memcpy(&u, x, 4);
        std::memcpy(&v, y, 4);
        if (u != v) {
            // The first byte in memory decides: most significant once the words are big-endian.
            u = __builtin_bswap32(u);
            v = __builtin_bswap32(v);
            return u < v ? -1 : 1;
        }
    }
    for (; n > 0; --n, ++x, ++y) {
        const unsigned char u = static_cast<unsigned char>(*x), v = static_cast<unsigned char>(*y);
        if (u != v) return u < v ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// A fixed set of keys whose texts an offer needs from one point, all found in one walk of its
// map. The keys are kept in the map's order, so the walk and the keys move down together: an
// entry is compared with one key at a time, mostly decided by its first four bytes, and the
// walk stops once the keys are done. A larger map is searched once per key.
template <size_t N>
class ParamKeySet {
public:
    explicit ParamKeySet(const std::string* const (&keys)[N]) {
        size_t order[N];
        for (size_t k = 0; k < N; ++k) order[k] = k;
        for (size_t i = 1; i < N; ++i)  // largest first, as the walk meets them
            for (size_t j = i; j > 0 && compareText(*keys[order[j - 1]], *keys[order[j]]) < 0;
                 --j)
                std::swap(order[j - 1], order[j]);
        for (size_t w = 0; w < N; ++w) walk_[w] = Key(*keys[order[w]], order[w]);
    }

    // texts[k]: the text of key k, or empty text when the point has no such key.
    void find(const ParamMap& params, const std::string* (&texts)[N]) const {
        for (size_t k = 0; k < N; ++k) texts[k] = &kAbsentParam;
        if (params.size() > kParamWalkLimit) {
            for (const Key& key : walk_) texts[key.index] = &paramText(params, *key.text);
            return;
        }
        if (params.empty()) return;
        auto entry = std::prev(params.end());
        size_t next = 0;  // the largest key not yet passed
        for (;;) {
            const Key& key = walk_[next];
            const int c = key.compare(entry->first);
            if (c == 0) texts[key.index] = &entry->second;
            if (c <= 0 && ++next == N) return;  // the key found, or passed: absent
            if (c >= 0) {
                if (entry == params.begin()) return;
                --entry;
            }
        }
    }

private:
    // Four bytes of a text at p, as they lie in memory (compared for equality only).
    static uint32_t wordAt(const char* p) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return word;
    }
    // The same as one number that orders as they do, the first byte most significant.
    static uint32_t orderedWordAt(const char* p) { return __builtin_bswap32(wordAt(p)); }

    // A key with its bytes as words: the first four, the next four and the last four (which
    // overlap the others in a key shorter than twelve bytes). Parameter keys mostly differ in
    // their first four bytes, and a text that shares them is mostly the key itself, whose
    // equality the other two words then decide, for a key of 4 to 12 bytes.
    struct Key {
        Key() = default;
        Key(const std::string& key, size_t k) : text(&key), index(k), size(key.size()) {
            if (size < 4) return;
            head = orderedWordAt(key.data());
            middle = size >= 8 ? wordAt(key.data() + 4) : 0;
            tail = wordAt(key.data() + size - 4);
        }

        // compareText(t, key) in fewer steps.
        int compare(const std::string& t) const {
            if (size >= 4 && t.size() >= 4) {
                const uint32_t h = orderedWordAt(t.data());
                if (h != head) return h < head ? -1 : 1;
                if (t.size() == size && size <= 12 && wordAt(t.data() + size - 4) == tail &&
                    (size <= 8 || wordAt(t.data() + 4) == middle))
                    return 0;
            }
            return compareText(t, *text);
        }

        const std::string* text = nullptr;
        size_t index = 0;  // in the keys as given
        size_t size = 0;
        uint32_t head = 0, middle = 0, tail = 0;
    };

    Key walk_[N];  // largest key first
};

// "%x" of v.
inline std::string hexText(uint32_t v) {
    char text[8];
    return std::string(text, static_cast<size_t>(inttext::putHex(text, v) - text));
}

// The UUID text of an object id, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", in a
// buffer of its own: the key of a channel's item index, made on every poll without a string.
struct UuidText {
    static constexpr size_t kSize = 36;
    char text[kSize + 1];  // NUL-terminated
};

inline UuidText uuidText(const ObjId& id) {
    UuidText uuid;
    char* at = inttext::putHex(uuid.text, id.data1, 8);
    *at++ = '-';
    at = inttext::putHex(at, id.data2, 4);
    *at++ = '-';
    at = inttext::putHex(at, id.data3, 4);
    *at++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *at++ = '-';
        at = inttext::putHex(at, id.data4[i], 2);
    }
    *at = '\0';
    return uuid;
}

// The same as a string: the plug-in's own copy of ObjId::toString.
inline std::string objIdText(const ObjId& id) {
    return std::string(uuidText(id).text, UuidText::kSize);
}

// Room for "%.<decimals>f" of any double with up to 6 decimals: 309 integer digits, a sign,
// a point, the decimals.
constexpr size_t kFixedTextMax = 320;

// The C library's "%.<decimals>f" of v at out (room for kFixedTextMax); returns the end.
// std::to_chars with a precision rounds the exact binary value to nearest, ties to even, as
// glibc's printf does in the default rounding mode, and writes inf, -inf, nan and -nan as
// printf does; where the standard library lacks it, snprintf itself is used.
inline char* putFixed(char* out, double v, int decimals) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const std::to_chars_result r =
        std::to_chars(out, out + kFixedTextMax, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) return r.ptr;
#endif
    const int n = std::snprintf(out, kFixedTextMax, "%.*f", decimals, v);
    return out + (n > 0 ? n : 0);
}

// Exactly n decimal digits of v (below 10^n), leading zeros included, at out; returns the end.
// The four decimals and the milliseconds' fraction: a loop of known length, with no pass for
// the padding (which the compiler makes a call of memset).
inline char* putDigits(char* out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10u);
        v /= 10u;
    }
    return out + n;
}

// "%.4f" of v. A value below 2^30 in magnitude is rounded exactly in 64-bit integers: v is
// m * 2^e with m < 2^53, so v * 10^4 = m * 625 / 2^shift with m * 625 < 2^63; the bits shifted
// out decide the rounding, to nearest and ties to even, as printf does. Below 2^-15, v * 10^4
// is under 0.31 and rounds to 0. Everything else (2^30 and above, inf, nan) goes to putFixed.
inline char* putFixed4(char* out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // A whole number within 32 bits, as the values of a word point over equal ranges are: its
    // digits and four zeros. -0 keeps the general way, which writes its sign.
    if (v > -2147483649.0 && v < 2147483648.0) {
        const int32_t whole = static_cast<int32_t>(v);
        if (static_cast<double>(whole) == v && (whole != 0 || (bits >> 63) == 0)) {
            out = inttext::putDec(out, whole);
            std::memcpy(out, ".0000", 5);
            return out + 5;
        }
    }
    const int exponent = static_cast<int>((bits >> 52) & 0x7FFu);
    constexpr int kTiny = 1023 - 15;   // |v| < 2^-15
    constexpr int kLarge = 1023 + 30;  // |v| >= 2^30
    if (exponent >= kLarge) return putFixed(out, v, 4);
    uint64_t scaled = 0;  // |v| * 10^4, rounded
    if (exponent >= kTiny) {
        const uint64_t product = ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) * 625u;
        const int shift = 1075 - 4 - exponent;  // 19 to 63
        scaled = product >> shift;
        const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1u) != 0)) ++scaled;
    }
    if ((bits >> 63) != 0) *out++ = '-';  // printf keeps the sign of -0 and of tiny negatives
    // The controller has no 64-bit divide (a library call): a value below 429,496.7296 divides
    // in 32 bits, by a multiplication.
    uint32_t whole, fraction;
    if (scaled <= UINT32_MAX) {
        const uint32_t narrow = static_cast<uint32_t>(scaled);
        whole = narrow / 10000u;
        fraction = narrow - whole * 10000u;
    } else {
        whole = static_cast<uint32_t>(scaled / 10000u);
        fraction = static_cast<uint32_t>(scaled - uint64_t{whole} * 10000u);
    }
    out = inttext::putDec(out, static_cast<int32_t>(whole));
    *out++ = '.';
    return putDigits(out, fraction, 4);
}

// "%3lf" of usec * 0.001, the milliseconds of a clock sample with six decimals. For the
// microseconds of a second the product lies within 10^-13 of usec / 1000, which has three
// decimals, so the text is those three and "000"; any other count goes to putFixed.
inline char* putMillis(char* out, long usec) {
    if (usec < 0 || usec > 999999) return putFixed(out, static_cast<double>(usec) * 0.001, 6);
    const int32_t us = static_cast<int32_t>(usec);
    out = inttext::putDec(out, us / 1000);
    *out++ = '.';
    out = putDigits(out, static_cast<uint32_t>(us % 1000), 3);
    out[0] = out[1] = out[2] = '0';
    return out + 3;
}
