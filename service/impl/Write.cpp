// Write frames.
#include "ProtocolImpl.h"

// Not built yet: write frames come with the incoming protocol engine.
int ProtocolImpl::onWrite(Device*, Packet*, Item*, uint8_t*, int32_t&, std::string, uint32_t) {
    CT_LOG_I("onWrite");
    return 0;
}
