// Reply acceptance and routing.
#include "ProtocolImpl.h"

// Not built yet: reply acceptance and decoding come with the incoming protocol engine.
int ProtocolImpl::isResponseOK(Device*, Packet*, Item*, uint8_t*, int32_t) {
    CT_LOG_I("isResponseOk");
    return 0;
}

int ProtocolImpl::onResponse(Device*, Packet*, Item*, uint8_t*, int32_t, int&) {
    CT_LOG_I("onResponse");
    return 0;
}
