// The protocol interface a host drives: load libcan_tulk.so with dlopen, call CreateInstance,
// ask it for ProtocolI with queryInterface, and poll through the four operations.
#pragma once

#include <cstdint>
#include <string>

#include "HostModel.h"

struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

class IUnknown {
public:
    virtual int32_t queryInterface(const _GUID& iid, void** out) = 0;
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;
    virtual int32_t getVersion() = 0;
    virtual ~IUnknown() = default;
};

class ProtocolI : public IUnknown {
public:
    virtual int onRead(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len) = 0;
    virtual int onWrite(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t& len,
                        std::string value, uint32_t flags) = 0;
    virtual int isResponseOK(Device* device, Packet* packet, Item* item, uint8_t* buf,
                             int32_t len) = 0;
    virtual int onResponse(Device* device, Packet* packet, Item* item, uint8_t* buf, int32_t len,
                           int& result) = 0;
};

// The two interface identifiers the component answers to; both yield the component itself.
const _GUID IID_IUnknown_CanTulk = {
    0x6E4EB430, 0x8BA5, 0x4142, {0x84, 0xB1, 0xD1, 0xBE, 0xF9, 0x79, 0x5B, 0xEC}};
const _GUID IID_ProtocolI_CanTulk = {
    0x6E4EB431, 0x8BA5, 0x4142, {0x84, 0xB1, 0xD1, 0xBE, 0xF9, 0x79, 0x5B, 0xEC}};

// queryInterface's answer for an identifier the component does not know.
const int32_t E_NOINTERFACE_CanTulk = static_cast<int32_t>(0x80004002u);

const std::string ProgID_IProtocol =
    "linux.vomra.data-service.micro-service.data-entry.components.protocol.can-tulk";

extern "C" IUnknown* CreateInstance();

// The type of CreateInstance, for a host that looks it up with dlsym.
typedef IUnknown* (*CreateInstanceFn)();
