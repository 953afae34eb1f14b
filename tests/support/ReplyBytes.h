// Reply bytes as a station sends them: per frame a 4-byte identifier, most significant byte
// first, then up to four registers high byte first, in a 12-byte slot.
//
//   reply({frame(0xB0010, {0x1234, 0x002A})})   -> 00 0B 00 10 12 34 00 2A 00 00 00 00
//   reply({frame(0xB0010, {0x1234})}, 6)        -> 00 0B 00 10 12 34 (cut to 6 bytes)
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> frame(uint32_t id, const std::vector<uint16_t>& regs) {
    std::vector<uint8_t> bytes(12, 0);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    for (size_t k = 0; k < regs.size() && k < 4; ++k) {
        bytes[4 + 2 * k] = static_cast<uint8_t>(regs[k] >> 8);
        bytes[5 + 2 * k] = static_cast<uint8_t>(regs[k]);
    }
    return bytes;
}

// The frames one after another; cut to len bytes when len is not negative.
inline std::vector<uint8_t> reply(const std::vector<std::vector<uint8_t>>& frames, int len = -1) {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    if (len >= 0) all.resize(static_cast<size_t>(len));
    return all;
}
