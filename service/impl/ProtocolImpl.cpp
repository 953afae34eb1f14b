// Factory, interface query and reference counting of the component, and what the host's calls
// give when memory runs out inside them.
//
// No exception reaches the host: when memory runs out inside a call, it gives its error result.
//
//   CreateInstance  null, no component (an error line when logging is set up already)
//   onRead          1, the frame length as passed: nothing to send in this poll; the channel's
//                   item index, if it was being built, is built by the next read poll
//   isResponseOK    1: the reply is not taken as complete (the host's time-out follows);
//                   it allocates nothing today
//   onResponse      1, the int passed by reference untouched: the reply's points stored
//                   before it ran out keep their new values, the rest keep theirs
//   onWrite         1, the frame length as passed: nothing to send; the point keeps its value
//                   and the write cache its bytes
//
// Each logs "<call>: out of memory: <what it left>" at error level (CreateInstance only once
// logging is set up). A point is never left half-updated nor its mutex held, so once memory
// is there again the next poll stores every value. queryInterface, addRef, release and
// getVersion allocate nothing.
#include "ProtocolImpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "EntryGuard.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_port_config.h"

bool ProtocolImpl::hasInit = false;

namespace {

bool sameGuid(const _GUID& a, const _GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// An integrator whose flash cannot take every info line sets CAN_TULK_LOG_LEVEL. The banner
// of elog_start is written before the filter, so each process start is still in the log. A
// value it does not take keeps every line and says so in a warn line of the plug-in's own,
// written at once by the host's thread to standard output and to the file; its message starts
// with CAN_TULK_LOG_LEVEL=" and the value as given, which a host may match to show it.
void applyLevelSetting() {
    const char* text = std::getenv(ELOG_PORT_LEVEL_VARIABLE);
    if (!text) return;
    uint8_t level = ELOG_LVL_VERBOSE;
    if (elog_port_parse_level(text, &level)) {
        elog_set_filter_lvl(level);
        return;
    }
    CT_LOG_W("%s=\"%s\" is not one of %s (in any case): every line is logged",
             ELOG_PORT_LEVEL_VARIABLE, text, elog_port_level_words());
}

// Once per process: the first component sets logging up, later ones leave it as it is.
void setUpLogging() {
    std::setbuf(stdout, nullptr);
    elog_init();
    elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL);
    elog_set_fmt(ELOG_LVL_ERROR, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_WARN, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
    elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_ALL & ~ELOG_FMT_FUNC);
    elog_start();
    applyLevelSetting();
}

}  // namespace

// The component is made before logging is set up, so the first one's failure is not logged.
extern "C" __attribute__((visibility("default"))) IUnknown* CreateInstance() {
    ProtocolImpl* component = nullptr;
    try {
        component = new ProtocolImpl();  // its texts allocate too
    } catch (...) {
        if (ProtocolImpl::hasInit) CT_LOG_E("CreateInstance: out of memory: no component made");
        return nullptr;
    }
    if (!ProtocolImpl::hasInit) {
        setUpLogging();
        ProtocolImpl::hasInit = true;
    }
    component->addRef();
    return component;
}

int32_t ProtocolImpl::queryInterface(const _GUID& iid, void** out) {
    if (sameGuid(iid, IID_IUnknown_CanTulk) || sameGuid(iid, IID_ProtocolI_CanTulk)) {
        *out = this;
        addRef();
        return 0;
    }
    *out = nullptr;
    return E_NOINTERFACE_CanTulk;
}

int32_t ProtocolImpl::addRef() { return ++m_refCount; }

int32_t ProtocolImpl::release() {
    if (--m_refCount == 0) {
        delete this;
        return 0;
    }
    return m_refCount;
}

int32_t ProtocolImpl::getVersion() { return m_version; }

int ProtocolImpl::onRead(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len) {
    return guardedCall("onRead", "nothing to send in this poll", 1, &len,
                       [&] { return nextRequest(device, packet, item, buf, len); });
}

int ProtocolImpl::isResponseOK(Device* device, Packet* packet, Item* item, uint8_t* /*buf*/,
                               int32_t len) {
    return guardedCall("isResponseOK", "the reply is not taken as complete", 1, nullptr,
                       [&] { return replyComplete(device, packet, item, len); });
}

// The int passed by reference is never written.
int ProtocolImpl::onResponse(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t len,
                             int& /*result*/) {
    return guardedCall("onResponse", "the rest of the reply is not stored", 1, nullptr,
                       [&] { return takeReply(device, packet, item, buf, len); });
}

int ProtocolImpl::onWrite(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len,
                          std::string value, uint32_t /*flags*/) {
    return guardedCall("onWrite", "nothing to send, the point keeps its value", 1, &len,
                       [&] { return writeFrame(device, packet, item, buf, len, value); });
}
