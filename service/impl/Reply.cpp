// Reply acceptance and routing: whether the bytes collected so far form a whole reply, and
// where a reply goes (the allocation handshake until it has finished, the items after).
#include "Frame.h"
#include "ProtocolImpl.h"

namespace {

// Shortest reply that can carry anything past the first frame identifier.
constexpr int32_t kMinReplyLen = frame::kIdLen + 2;

}  // namespace

// 0: complete (or nothing to check), 1: still short of what the packet's range needs. During
// allocation every reply counts as complete, whatever it holds.
int ProtocolImpl::replyComplete(Device* device, Packet* packet, Item* item, int32_t len) {
    CT_LOG_I("isResponseOk");
    if (m_allocDone == 0) return 0;
    if (commstate::awaitsReply(device->commState)) {
        const int result = retStateResponse(packet, item, len);
        CT_LOG_I("isResponseOK返回值:%d", result);
        return result;
    }
    if (device->commState == commstate::kNoLengthCheck) return 0;
    return 1;
}

int ProtocolImpl::retStateResponse(Packet* packet, Item* item, int32_t len) {
    const RegRange range = regRange(packet, item);
    const int32_t count = range.count();
    CT_LOG_I("reg:%d", count);
    const int32_t valid = getRealValidLen(count);
    CT_LOG_I(
        "最大寄存器地址:0x%x,最小寄存器数量:0x%x,寄存器个数:0x%x,数据长度:%d,合法的数据长度=%d",
        range.max, range.min, count, valid, len);
    return len < valid ? 1 : 0;
}

// Failures of the reply path show in the log only.
int ProtocolImpl::takeReply(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t len) {
    CT_LOG_I("onResponse");
    if (commstate::awaitsReply(device->commState)) {
        CT_LOG_I("WRITE_WAIT");
        CT_LOG_I("当前状态:%d ---0-初始化，1-发送，2-接收,3-结束", m_state);
        if (len >= kMinReplyLen) {
            if (m_allocDone != 0)
                normalDatasResponse(device, packet, item, buf, len);
            else
                ioResponse(packet, item, buf, len);
        }
    }
    return 0;
}
