// Station address allocation: the GPIO pulse and the allocation handshake on 0x7F0.
#include "ProtocolImpl.h"

// Not built yet: the allocation state machine and the read poll come with the outgoing
// protocol engine. Until then a poll produces nothing.
int ProtocolImpl::onRead(Device*, Packet*, Item*, uint8_t*, int32_t&) {
    CT_LOG_I("onRead");
    return 0;
}
