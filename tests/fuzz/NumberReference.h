// An independent reading of the controller's number rule, written from the rule itself and
// not from the C library: white space (C locale), one sign, for base 16 an optional 0x/0X
// before a hexadecimal digit, digits up to the first other character, no digits give 0,
// results beyond the signed 32-bit range clamped to its limits. The fuzzers and the corpus
// replay compare parseHex32/parseDec32 against it; on a 32-bit long the real strtol is
// compared too.
#pragma once

#include <cstdint>

namespace reference {

inline int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

inline bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int32_t parse32(const char* s, int base) {
    while (isCSpace(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digitValue(s[2]) < 16)
        s += 2;
    // Saturates far above 2^31, so the clamp below decides every overflow.
    uint64_t magnitude = 0;
    for (; digitValue(*s) < base; ++s) {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(*s));
        if (magnitude > (uint64_t{1} << 40)) magnitude = uint64_t{1} << 40;
    }
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace reference
