// Frame buffers and composed CAN identifiers: every rule of their layout, once.
//
// A frame in a buffer is a 4-byte identifier, most significant byte first, followed by its
// data bytes; replies arrive in 12-byte slots, one frame each, with up to four registers:
//
//   slot byte  0    1    2    3    4   5    6   7    8   9    10  11
//              id31 id23 id15 id7  reg 0    reg 1    reg 2    reg 3     (high byte first)
//
// Register k of a slot has the identifier "frame identifier + k".
//
// Composed CAN identifier of one register of one station:
//   bit 31      frame-type flag (item index keys only; replies keep it as received)
//   bits 19-30  station address ("站地址" << 19)
//   bits 16-18  frame function code (already in place in "功能码"/"写功能码"; 3 reads)
//   bits 0-15   register address ("起始地址")
//
// Frames the plug-in writes:
//   read request  6 bytes   identifier of the packet's lowest register, register count (2 bytes)
//   write         6 bytes   identifier of the point's register, two data bytes
//   allocation    12 bytes  the fixed identifier 0x7F0, eight data bytes
#pragma once

#include <cstdint>

namespace frame {

constexpr int32_t kSlotLen = 12;      // one received frame: identifier and 8 data bytes
constexpr int32_t kIdLen = 4;         // identifier bytes at the start of a frame
constexpr int32_t kRegsPerFrame = 4;  // 16-bit registers in a frame's data bytes
constexpr int32_t kRequestLen = 6;    // read request and write frame: identifier, 2 data bytes
constexpr int32_t kAllocFrameLen = 12;
constexpr uint32_t kAllocId = 0x7F0;  // allocation frames and their replies

constexpr uint32_t kFrameTypeFlag = 0x80000000u;
constexpr int kStationShift = 19;
constexpr uint32_t kFuncMask = 0x70000;  // bits 16-18: frame function code
constexpr uint32_t kFuncRead = 0x30000;  // frame function code 3 reads registers

// A station address in its place, bits 19-30; a 13th bit lands on the frame-type flag, and
// higher ones fall away.
constexpr uint32_t stationBits(int32_t station) {
    return static_cast<uint32_t>(station) << kStationShift;
}

// The identifiers come in two forms, the station address either OR-ed onto the sum of code
// and register address, or OR-ed onto the code before the register address is added. They
// agree whenever each parameter stays in its own bits; they part only when one spills over
// (a start address above FFFF, a function code with bits outside 16-18), where the read
// request's addition carries into the station bits and the point's identifier does not.
// Stations and configured points have always met each in its own form, so both stay.

// Read request before the first register address: function code and station.
constexpr uint32_t requestBase(uint32_t funcCode, int32_t station) {
    return funcCode | stationBits(station);
}

// Read request: (function code | station << 19) + lowest register address of the packet.
constexpr uint32_t requestId(uint32_t funcCode, int32_t station, int32_t firstAddress) {
    return requestBase(funcCode, station) + static_cast<uint32_t>(firstAddress);
}

// One register of a point: (function code + register address) | station << 19. A write
// frame carries it with "功能码"; replies are matched against it with "写功能码".
constexpr uint32_t registerId(uint32_t funcCode, uint32_t address, int32_t station) {
    return (funcCode + address) | stationBits(station);
}

// A point's key in its channel's item index: its register identifier with "写功能码", the
// frame-type flag set in the code first for points of frame type "1".
constexpr uint32_t indexKey(uint32_t writeFuncCode, bool flagged, uint32_t address,
                            int32_t station) {
    return registerId(flagged ? writeFuncCode | kFrameTypeFlag : writeFuncCode, address, station);
}

// A received identifier as it compares with a point's or the allocation identifier.
constexpr int32_t withoutFrameType(int32_t id) {
    return static_cast<int32_t>(static_cast<uint32_t>(id) & ~kFrameTypeFlag);
}

// Key of register k of a frame with the given identifier (k counts from 0 in every frame).
constexpr int32_t registerKey(uint32_t frameId, int64_t k) {
    return static_cast<int32_t>(frameId + static_cast<uint32_t>(k));
}

// Bits shift to shift + 7 of value.
constexpr uint8_t byteAt(uint32_t value, int shift) {
    return static_cast<uint8_t>((value >> shift) & 0xFFu);
}

// The identifier into bytes 0 to 3 of a frame, most significant byte first.
inline void putId(uint8_t* frame, uint32_t id) {
    frame[0] = byteAt(id, 24);
    frame[1] = byteAt(id, 16);
    frame[2] = byteAt(id, 8);
    frame[3] = byteAt(id, 0);
}

// The identifier of the frame at pos, all 32 bits as received.
inline uint32_t idAt(const uint8_t* buf, int64_t pos) {
    return (static_cast<uint32_t>(buf[pos]) << 24) | (static_cast<uint32_t>(buf[pos + 1]) << 16) |
           (static_cast<uint32_t>(buf[pos + 2]) << 8) | static_cast<uint32_t>(buf[pos + 3]);
}

// The 16-bit register at pos, high byte first.
inline int32_t registerAt(const uint8_t* buf, int64_t pos) { return buf[pos] * 256 + buf[pos + 1]; }

}  // namespace frame

// Device::commState, as the plug-in sets it and as the host may: a reply is awaited after a
// request of either side (1, 2 and 16), and checked for length but for 8.
namespace commstate {

constexpr int32_t kHostWaiting = 1;    // set by the host while it waits for a reply
constexpr int32_t kReadRequest = 2;    // after a read request
constexpr int32_t kNoLengthCheck = 8;  // set by the host: a reply that needs no length check
constexpr int32_t kFrameSent = 16;     // after an allocation or write frame

// Whether a reply in this state is one to a request: only these go on to the reply path.
constexpr bool awaitsReply(int32_t state) {
    return state == kHostWaiting || state == kReadRequest || state == kFrameSent;
}

}  // namespace commstate
