// The factory, the interface query and reference counting.
#include <gtest/gtest.h>

#include <cstring>

#include "service/impl/ProtocolImpl.h"

namespace {

// The object arrives already holding one reference, which belongs to the caller, so each test has
// to end with a matching release().
ProtocolImpl* create() { return static_cast<ProtocolImpl*>(CreateInstance()); }

TEST(Entry, FreshObjectHasItsInitialMembers) {
    ProtocolImpl* p = create();
    // A static member, so it is read through the class and not through p.
    EXPECT_TRUE(ProtocolImpl::hasInit);
    EXPECT_EQ(p->m_refCount, 1);
    EXPECT_EQ(p->getVersion(), 100);
    EXPECT_TRUE(p->m_canData.empty());
    EXPECT_TRUE(p->m_tmpItems.empty());
    EXPECT_EQ(p->m_allocDone, 0);
    EXPECT_EQ(p->m_lastReplyId, 0);
    // Unlike the zeroed members around it this starts at 1; the session in exchange_test.cpp
    // expects station 1 in its first allocation frame.
    EXPECT_EQ(p->m_currentId, 1);
    EXPECT_EQ(p->m_maxId, 0);
    EXPECT_EQ(p->m_allocDir, 0);
    EXPECT_EQ(p->m_allocParam, 0);
    EXPECT_EQ(p->m_waitCount, 0);
    EXPECT_EQ(p->m_gpioValuePath, "/sys/class/gpio/gpio436/value");
    EXPECT_EQ(p->m_gpioOne, "1");
    EXPECT_EQ(p->m_gpioZero, "0");
    EXPECT_EQ(p->m_ioStep, 0);
    EXPECT_EQ(p->m_state, 0);
    EXPECT_EQ(p->release(), 0);
}

TEST(Entry, AcceptedIdentifiersYieldTheObjectAndAReference) {
    for (const _GUID& iid : {IID_IUnknown_CanTulk, IID_ProtocolI_CanTulk}) {
        ProtocolImpl* p = create();
        void* out = nullptr;
        EXPECT_EQ(p->queryInterface(iid, &out), 0);
        EXPECT_EQ(out, static_cast<void*>(p));
        // A successful query adds a reference for out, so the count goes 1 -> 2 and two releases
        // are needed to reach 0.
        EXPECT_EQ(p->m_refCount, 2);
        EXPECT_EQ(p->release(), 1);
        EXPECT_EQ(p->release(), 0);
    }
}

// Every one of the sixteen bytes takes part in the comparison.
TEST(Entry, AnIdentifierOneByteOffIsRefused) {
    ProtocolImpl* p = create();
    for (int byte = 0; byte < 16; ++byte) {
        _GUID iid = IID_ProtocolI_CanTulk;
        // 0x80, not 0x01: the two accepted identifiers differ in bit 0 of their first byte.
        reinterpret_cast<uint8_t*>(&iid)[byte] ^= 0x80;  // no padding: 4+2+2+8 bytes
        // Starts non-null, so the null check below proves that a refused query clears the pointer.
        void* out = p;
        EXPECT_EQ(p->queryInterface(iid, &out), static_cast<int32_t>(0x80004002u)) << byte;
        EXPECT_EQ(out, nullptr) << byte;
        // A refusal adds no reference, which lets one object serve all sixteen rounds and a single
        // release() end the test.
        EXPECT_EQ(p->m_refCount, 1) << byte;
    }
    p->release();
}

TEST(Entry, ObjectsAreIndependentAndLeaveIndexedItemsAlone) {
    ProtocolImpl* a = create();
    ProtocolImpl* b = create();
    EXPECT_EQ(a->m_refCount, 1);
    EXPECT_EQ(b->m_refCount, 1);
    a->m_state = 3;
    EXPECT_EQ(b->m_state, 0);
    // Lives on the stack and is indexed by plain pointer: a release() that deleted indexed items
    // would break here.
    Item item;
    item.value = "1.0000";
    b->m_tmpItems["x"].emplace(1, &item);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(item.value, "1.0000");
    EXPECT_EQ(a->release(), 0);
}

TEST(Entry, ComponentIdentifierText) {
    EXPECT_EQ(ProgID_IProtocol,
              "linux.vomra.data-service.micro-service.data-entry.components.protocol.can-tulk");
}

}  // namespace
