// Factory, interface query and reference counting of the component.
#include "ProtocolImpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "elog.h"
#include "elog_port_config.h"

bool ProtocolImpl::hasInit = false;

namespace {

bool sameGuid(const _GUID& a, const _GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// An integrator whose flash cannot take every info line sets CAN_TULK_LOG_LEVEL. The banner
// of elog_start is written before the filter, so each process start is still in the log.
void applyLevelSetting() {
    const char* text = std::getenv(ELOG_PORT_LEVEL_VARIABLE);
    if (!text || !*text) return;
    uint8_t level = ELOG_LVL_VERBOSE;
    if (elog_port_parse_level(text, &level)) {
        elog_set_filter_lvl(level);
        return;
    }
    CT_LOG_W("%s=\"%s\" is not one of error, warn, info, debug, verbose: every line is logged",
             ELOG_PORT_LEVEL_VARIABLE, text);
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

// No exception crosses into the host: when memory runs out the host gets a null pointer.
extern "C" __attribute__((visibility("default"))) IUnknown* CreateInstance() {
    ProtocolImpl* component = nullptr;
    try {
        component = new ProtocolImpl();  // its texts allocate too
    } catch (const std::bad_alloc&) {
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
