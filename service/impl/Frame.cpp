// Frame buffers: every CAN frame is a 4-byte identifier, most significant byte first,
// followed by its data bytes; replies arrive in 12-byte slots.
//
//   byte  0    1    2    3    4 .. 11
//         id31 id23 id15 id7  data (registers high byte first)
//
// Composed CAN identifier of one register of one station:
//   bit 31      frame-type flag (item index keys only)
//   bits 19-30  station address ("站地址" << 19)
//   bits 16-18  frame function code (already in place in "功能码"/"写功能码")
//   bits 0-15   register address ("起始地址")
#include "ProtocolImpl.h"

uint8_t ProtocolImpl::retBigEndian(uint32_t value, int shift) {
    return static_cast<uint8_t>((value >> shift) & 0xFFu);
}

uint32_t ProtocolImpl::getRealFrame(const uint8_t* buf, int pos) {
    const uint32_t id = (static_cast<uint32_t>(buf[pos]) << 24) |
                        (static_cast<uint32_t>(buf[pos + 1]) << 16) |
                        (static_cast<uint32_t>(buf[pos + 2]) << 8) |
                        static_cast<uint32_t>(buf[pos + 3]);
    CT_LOG_I("帧id:0x%x", id);
    return id;
}

// A reply carries four registers per frame: n <= 4 fits one frame of 4 + 2n bytes; more
// take full 12-byte slots and a last frame of 4 + 2r bytes.
int32_t ProtocolImpl::getRealValidLen(int32_t regCount) {
    const int32_t n = regCount;
    if (n >= 1 && n <= 4) {
        const int32_t len = 2 * (n + 2);
        CT_LOG_I("寄存器数量小于等于4个，计算得出合法数据长度:%d", len);
        return len;
    }
    // In 32-bit two's complement, as on the controller: an absurd register count (from a
    // huge address range) wraps instead of overflowing.
    const int32_t q = n / 4;
    const int32_t r = n - 4 * q;
    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t uq = static_cast<uint32_t>(q);
    const int32_t len = static_cast<int32_t>(r == 0 ? 12u * uq : 2u * (un + 2u * (uq + 1u)));
    CT_LOG_I("寄存器请求数量:%d,回复帧长度:%d", n, len);
    return len;
}
