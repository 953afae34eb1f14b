// Parameter texts are parsed at every use with the controller's 32-bit strtol rules:
// white space, one sign, optional 0x for hexadecimal, stop at the first non-digit, no digits
// give 0, clamped to the signed 32-bit range.
#pragma once

#include <cstdint>
#include <string>

#include "HostModel.h"

inline int32_t parseHex32(const std::string& text) { return hostmodel::strtol32(text.c_str(), 16); }
inline int32_t parseDec32(const std::string& text) { return hostmodel::strtol32(text.c_str(), 10); }

// A parameter's text, or empty text when the key is absent; the map is never extended.
inline std::string paramText(const std::map<std::string, std::string>& params,
                             const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}
