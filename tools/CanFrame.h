// One classic CAN frame as the tools see it, and its two other shapes: the plug-in's 12-byte
// buffer slot and the kernel's struct can_frame.
//
// The plug-in keeps a frame as a 4-byte identifier, most significant byte first, followed by
// its data bytes:
//
//   slot byte   0        1        2        3        4 .. 11
//             +--------+--------+--------+--------+-------------+
//             | id 31-24| id 23-16| id 15-8 | id 7-0 | data 0 .. 7 |
//             +--------+--------+--------+--------+-------------+
//
// Bit 31 of that identifier is the extended-frame flag, exactly where SocketCAN keeps
// CAN_EFF_FLAG, so register replies (which stations send as extended frames) reach the
// plug-in with bit 31 set, and the plug-in masks it off before matching. The plug-in's own
// requests do not set bit 31, yet any identifier above 0x7FF cannot travel as a standard
// frame, so it goes out extended. The address allocation, the plug-in's frames and the
// stations' answers alike, travels as standard frames on one fixed identifier.
#pragma once

#include <cstdint>
#include <cstring>

namespace tools {

constexpr uint32_t kExtendedFlag = 0x80000000u;  // bit 31 of a slot identifier
constexpr uint32_t kExtendedMask = 0x1FFFFFFFu;  // 29-bit extended identifier
constexpr uint32_t kStandardMask = 0x7FFu;       // 11-bit standard identifier
constexpr uint32_t kErrorFlag = 0x20000000u;     // an error frame's identifier, as candump prints it
constexpr int kSlotSize = 12;                    // one frame in a reply buffer
constexpr int kRegistersPerFrame = 4;            // 16-bit registers in 8 data bytes
constexpr uint32_t kAllocationId = 0x7F0;        // the address allocation's standard identifier

// A request, reply or write of the protocol, an extended identifier:
//   bits 19-30 station   bits 16-18 function code   bits 0-15 register
// and the "功能码" a point is configured with is that middle part already shifted (0x30000).
constexpr int kStationShift = 19;
constexpr uint32_t kStationBits = 0xFFF;
constexpr int kFunctionShift = 16;
constexpr uint32_t kFunctionBits = 0x7;
constexpr uint32_t kRegisterMask = 0xFFFF;
constexpr int kReadFunctionCode = 3;
constexpr int kWriteFunctionCode = 6;

// The function code of an identifier or of a configured "功能码".
inline int functionOf(uint32_t idOrCode) { return int((idOrCode >> kFunctionShift) & kFunctionBits); }
inline int stationOf(uint32_t id) { return int((id >> kStationShift) & kStationBits); }

struct CanFrame {
    uint32_t id = 0;        // 11 or 29 bits, without any flag
    bool extended = false;  // 29-bit identifier
    uint8_t len = 0;        // data bytes, 0..8
    uint8_t data[8] = {};

    bool operator==(const CanFrame& o) const {
        return id == o.id && extended == o.extended && len == o.len &&
               std::memcmp(data, o.data, len) == 0;
    }
    bool operator!=(const CanFrame& o) const { return !(*this == o); }
};

// A frame of the address allocation: the plug-in's, naming a station, or a station's answer.
inline bool isAllocationFrame(const CanFrame& f) { return !f.extended && f.id == kAllocationId; }

// A frame the plug-in wrote: `bytes` bytes starting at `buf` (4 identifier bytes and up to 8
// data bytes). Returns false when the length cannot be a frame (below 4 or above 12).
inline bool frameFromBuffer(const uint8_t* buf, int32_t bytes, CanFrame& f) {
    if (bytes < 4 || bytes > kSlotSize) return false;
    const uint32_t raw = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) |
                         (uint32_t(buf[2]) << 8) | uint32_t(buf[3]);
    f = CanFrame();
    f.extended = (raw & kExtendedFlag) != 0 || (raw & ~kExtendedFlag) > kStandardMask;
    f.id = raw & (f.extended ? kExtendedMask : kStandardMask);
    f.len = static_cast<uint8_t>(bytes - 4);
    std::memcpy(f.data, buf + 4, f.len);
    return true;
}

// Fills one 12-byte slot of a reply buffer; unused data bytes are zero.
inline void frameToSlot(const CanFrame& f, uint8_t* slot) {
    const uint32_t raw = f.extended ? (f.id & kExtendedMask) | kExtendedFlag : f.id & kStandardMask;
    slot[0] = uint8_t(raw >> 24);
    slot[1] = uint8_t(raw >> 16);
    slot[2] = uint8_t(raw >> 8);
    slot[3] = uint8_t(raw);
    std::memset(slot + 4, 0, 8);
    std::memcpy(slot + 4, f.data, f.len > 8 ? 8 : f.len);
}

}  // namespace tools
