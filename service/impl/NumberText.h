// Parameter texts are parsed at every use with the controller's 32-bit strtol rules:
// white space, one sign, optional 0x for hexadecimal, stop at the first non-digit, no digits
// give 0, clamped to the signed 32-bit range. Numbers become texts with exactly the bytes of
// the C library's "%d" and "%x".
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "HostModel.h"

inline int32_t parseHex32(const std::string& text) { return hostmodel::strtol32(text.c_str(), 16); }
inline int32_t parseDec32(const std::string& text) { return hostmodel::strtol32(text.c_str(), 10); }

// Equal texts; keys mostly differ in their first character, which the first four bytes hold.
inline bool sameText(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, a.data(), 4);
        std::memcpy(&y, b.data(), 4);
        if (x != y) return false;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

// A parameter's text, or empty text when the key is absent; the map is never extended.
// A point has a handful of parameters, and walking them with a length check and one memcmp
// costs a fraction of the tree search's string compares; a larger map is searched.
inline const std::string& paramText(const std::map<std::string, std::string>& params,
                                    const std::string& key) {
    constexpr size_t kWalkLimit = 8;
    static const std::string kAbsent;
    if (params.size() <= kWalkLimit) {
        for (const auto& entry : params)
            if (sameText(entry.first, key)) return entry.second;
        return kAbsent;
    }
    const auto it = params.find(key);
    return it == params.end() ? kAbsent : it->second;
}

// "%d" of v.
inline std::string decText(int32_t v) {
    char text[12];
    return std::string(text, static_cast<size_t>(hostmodel::putDec(text, v) - text));
}

// "%x" of v.
inline std::string hexText(uint32_t v) {
    char text[8];
    return std::string(text, static_cast<size_t>(hostmodel::putHex(text, v) - text));
}
