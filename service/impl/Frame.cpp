// The component's frame methods; the layout they follow is drawn in Frame.h.
#include "Frame.h"

#include "ProtocolImpl.h"

uint8_t ProtocolImpl::retBigEndian(uint32_t value, int shift) { return frame::byteAt(value, shift); }

uint32_t ProtocolImpl::getRealFrame(const uint8_t* buf, int pos) {
    const uint32_t id = frame::idAt(buf, pos);
    CT_LOG_I("帧id:0x%x", id);
    return id;
}

// A reply carries four registers per frame: n <= 4 fits one frame of 4 + 2n bytes; more
// take full 12-byte slots and a last frame of 4 + 2r bytes.
int32_t ProtocolImpl::getRealValidLen(int32_t regCount) {
    const int32_t n = regCount;
    if (n >= 1 && n <= frame::kRegsPerFrame) {
        const int32_t len = 2 * (n + 2);
        CT_LOG_I("寄存器数量小于等于4个，计算得出合法数据长度:%d", len);
        return len;
    }
    // In 32-bit two's complement, as on the controller: an absurd register count (from a
    // huge address range) wraps instead of overflowing.
    const int32_t q = n / frame::kRegsPerFrame;
    const int32_t r = n - frame::kRegsPerFrame * q;
    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t uq = static_cast<uint32_t>(q);
    const int32_t len = static_cast<int32_t>(
        r == 0 ? static_cast<uint32_t>(frame::kSlotLen) * uq : 2u * (un + 2u * (uq + 1u)));
    CT_LOG_I("寄存器请求数量:%d,回复帧长度:%d", n, len);
    return len;
}
