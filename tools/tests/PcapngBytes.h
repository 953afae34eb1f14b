// pcapng captures built byte by byte for the tests, in either byte order, with blocks and
// packets the writer never makes (other link types, remote, error and CAN FD frames, broken
// lengths). The layouts are those drawn in Pcapng.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// A pcapng file built block by block, each section in the byte order it states.
class Capture {
public:
    Capture& section(bool bigEndian = false, uint16_t major = 1) {
        m_big = bigEndian;
        std::string body = n32(0x1A2B3C4D) + n16(major) + n16(0) + n32(0xFFFFFFFF) + n32(0xFFFFFFFF);
        return block(0x0A0D0D0A, body);
    }
    // Options are (code, value) pairs.
    Capture& interface(uint16_t linkType, const std::vector<std::pair<uint16_t, std::string>>& options = {}) {
        std::string body = n16(linkType) + n16(0) + n32(0);
        for (const auto& o : options) body += option(o.first, o.second);
        return block(1, body);
    }
    // flags < 0: no epb_flags option.
    Capture& packet(uint32_t itf, uint64_t stamp, const std::string& data, long flags = -1) {
        std::string body = n32(itf) + n32(uint32_t(stamp >> 32)) + n32(uint32_t(stamp)) + n32(uint32_t(data.size())) +
                           n32(uint32_t(data.size())) + padded(data);
        if (flags >= 0) body += option(2, n32(uint32_t(flags)));
        return block(6, body);
    }
    Capture& obsoletePacket(uint16_t itf, uint64_t stamp, const std::string& data) {
        return block(2, n16(itf) + n16(0) + n32(uint32_t(stamp >> 32)) + n32(uint32_t(stamp)) +
                            n32(uint32_t(data.size())) + n32(uint32_t(data.size())) + padded(data));
    }
    Capture& block(uint32_t type, const std::string& body) {
        const uint32_t length = uint32_t(12 + body.size());
        bytes += n32(type) + n32(length) + body + n32(length);
        return *this;
    }
    Capture& raw(const std::string& b) {
        bytes += b;
        return *this;
    }

    std::string n16(uint16_t v) const {
        return m_big ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
    }
    std::string n32(uint32_t v) const {
        return m_big ? n16(uint16_t(v >> 16)) + n16(uint16_t(v)) : n16(uint16_t(v)) + n16(uint16_t(v >> 16));
    }
    std::string option(uint16_t code, const std::string& value) const {
        return n16(code) + n16(uint16_t(value.size())) + padded(value);
    }
    static std::string padded(std::string s) {
        s.resize((s.size() + 3) & ~size_t(3), '\0');
        return s;
    }

    std::string bytes;

private:
    bool m_big = false;
};

// LINKTYPE_CAN_SOCKETCAN packet data: the identifier word big endian, the length, the FD
// flags, two reserved bytes, the data padded to `size` - 8 bytes.
inline std::string socketCan(uint32_t word, const std::vector<uint8_t>& data, uint8_t fdFlags = 0, size_t size = 16) {
    std::string s{char(word >> 24), char(word >> 16), char(word >> 8), char(word), char(data.size()), char(fdFlags), 0, 0};
    s.append(data.begin(), data.end());
    s.resize(size, '\0');
    return s;
}

inline std::string socketCanWithLength(uint32_t word, uint8_t length, size_t size) {
    std::string s = socketCan(word, {}, 0, size);
    if (size > 4) s[4] = char(length);
    return s;
}

}  // namespace tools
