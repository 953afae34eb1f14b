// Read polls after allocation: the 6-byte request, its results, and the per-channel index
// from composed CAN identifier to items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/impl/ProtocolImpl.h"
#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Params = std::map<std::string, std::string>;

// A poll that builds a request sets the length to 6, so a -7 left afterwards shows that onRead
// never assigned it.
const int32_t kLenSentinel = -7;
// Fill for the whole buffer before a poll. No expected request contains 0xAA, so a byte that still
// holds it was not written.
const uint8_t kUntouched = 0xAA;

// Allocation finished: every poll is a read poll.
struct AllocatedComponent : Component {
    // The state is set directly instead of running the allocation handshake. Both fields are
    // needed: 3 is the finished state in the plug-in's own log line, and m_allocDone is the flag
    // the reply tests switch on.
    AllocatedComponent() {
        (*this)->m_state = 3;
        (*this)->m_allocDone = 1;
    }
};

// Declaring a ReadPoll performs the poll: the constructor calls onRead once and the members keep
// its outcome. The buffer is twice as long as a request, so a write past byte 5 can be noticed.
struct ReadPoll {
    uint8_t buf[12];
    // Member initializers run before the constructor body, so the sentinel is in place when onRead
    // receives len by reference.
    int32_t len = kLenSentinel;
    int result = -1;

    ReadPoll(AllocatedComponent& c, Device& device, Packet& packet, Item* item) {
        std::memset(buf, kUntouched, sizeof buf);
        result = c->onRead(&device, &packet, item, buf, len);
    }
    // Copies the first six bytes whatever the poll did. After a refused poll they are only fill,
    // so check result and len as well.
    Bytes request() const { return Bytes(buf, buf + 6); }
    bool untouched() const {
        for (uint8_t b : buf)
            if (b != kUntouched) return false;
        return true;
    }
};

struct RequestCase {
    const char* name;
    const char* station;  // "" : device without "站地址"
    const char* code;
    // Hexadecimal texts, one item each, in packet order. They need be neither sorted nor
    // contiguous.
    std::vector<const char*> starts;
    Bytes request;
};

// The first four bytes are (function code | station << 19) + lowest start address, high byte
// first; the last two are highest - lowest + 1. Station 2 with 10 to 13 gives 0x30000 | 0x100000 =
// 0x130000, plus 0x10 = 0x130010, and a count of 4. Starts 12, 10, 13 also give 4, since the gap
// at 11 is counted.
TEST(ReadRequest, BytesForSeveralConfigurations) {
    const RequestCase cases[] = {
        {"station 2, four registers",
         "2",
         "30000",
         {"10", "11", "12", "13"},
         {0x00, 0x13, 0x00, 0x10, 0x00, 0x04}},
        {"station 1, unordered",
         "1",
         "30000",
         {"12", "10", "13"},
         {0x00, 0x0B, 0x00, 0x10, 0x00, 0x04}},
        {"no station, 0x prefix", "", "0x30000", {"20"}, {0x00, 0x03, 0x00, 0x20, 0x00, 0x01}},
        // (0xB0000 | 1 << 19) + 0x80000 = 0x130000; adding first would give 0x1B0000.
        {"OR before the addition", "1", "B0000", {"80000"}, {0x00, 0x13, 0x00, 0x00, 0x00, 0x01}},
        {"count above 255", "1", "30000", {"0", "12B"}, {0x00, 0x0B, 0x00, 0x00, 0x01, 0x2C}},
    };
    for (const RequestCase& k : cases) {
        SCOPED_TRACE(k.name);
        // A new bus and component for each row, because an index or state left by an earlier row
        // would change what the poll does.
        TestBus bus;
        Device& d = bus.addDevice("bms", k.station);
        for (const char* start : k.starts)
            bus.packet.items.push_back(&bus.addItem(d, {{"功能码", k.code}, {"起始地址", start}}));
        AllocatedComponent c;
        // Any non-zero value works here; it makes the reset to 0 checked below visible.
        c->m_lastReplyId = 2;
        ReadPoll poll(c, d, bus.packet, bus.packet.items[0]);
        EXPECT_EQ(poll.result, 0);
        EXPECT_EQ(poll.request(), k.request);
        EXPECT_EQ(poll.len, 6);
        // The first byte after the request must keep its fill, which pins the write to exactly six
        // bytes.
        EXPECT_EQ(poll.buf[6], kUntouched);
        // State 2 is what the reply side relies on: with it, isResponseOK compares lengths and
        // onResponse decodes.
        EXPECT_EQ(d.commState, 2);
        EXPECT_EQ(c->m_lastReplyId, 0);
        // count() is used because operator[] would create the missing entry and hide a poll that
        // built no index.
        EXPECT_EQ(c->m_tmpItems.count(bus.channelKey()), 1u);
    }
}

// A read poll does two separate jobs. With function code 50000 no byte and no length are written,
// yet the poll still returns 0, moves the device to state 2 and builds the channel's index.
TEST(ReadRequest, OtherFunctionCodeBuildsOnlyTheIndex) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    Item& it = bus.addItem(d, {{"功能码", "50000"}, {"起始地址", "10"}});
    bus.packet.items = {&it};
    AllocatedComponent c;
    ReadPoll poll(c, d, bus.packet, &it);
    EXPECT_EQ(poll.result, 0);
    EXPECT_TRUE(poll.untouched());
    EXPECT_EQ(poll.len, kLenSentinel);
    EXPECT_EQ(d.commState, 2);
    // Must come before the operator[] below, which would otherwise insert an empty index itself.
    ASSERT_EQ(c->m_tmpItems.count(bus.channelKey()), 1u);
    EXPECT_EQ(c->m_tmpItems[bus.channelKey()].size(), 1u);
}

// Two refusals that stop at different points, on one shared component, so that the polls at the
// end can show that neither left an index behind.
TEST(ReadRequest, RefusedPollsBuildNothing) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    Item& it = bus.addItem(d, {{"起始地址", "10"}});
    AllocatedComponent c;
    c->m_lastReplyId = 2;
    {
        SCOPED_TRACE("packet without items");
        LogCapture log;
        // The packet has had no item added yet. This refusal comes early: the device state stays 0
        // and the state line is the last one logged.
        ReadPoll poll(c, d, bus.packet, &it);
        EXPECT_EQ(poll.result, 1);
        EXPECT_EQ(poll.len, kLenSentinel);
        EXPECT_EQ(d.commState, 0);
        // The 2 set above is gone although the poll was refused, so the reset happens before the
        // packet is checked.
        EXPECT_EQ(c->m_lastReplyId, 0);
        EXPECT_EQ(log.messages().back(), "当前状态:3 ---0-初始化，1-发送，2-接收,3-结束");
    }
    {
        SCOPED_TRACE("null item");
        bus.packet.items = {&it};
        LogCapture log;
        ReadPoll poll(c, d, bus.packet, nullptr);
        EXPECT_EQ(poll.result, 1);
        EXPECT_TRUE(poll.untouched());
        EXPECT_EQ(poll.len, kLenSentinel);
        // Unlike the empty packet, a null item is noticed only after the device has moved to state
        // 2. Buffer and length are still untouched.
        EXPECT_EQ(d.commState, 2);
        EXPECT_EQ(log.messages().back(), "Invalid packet or item");
    }
    EXPECT_TRUE(c->m_tmpItems.empty());
    EXPECT_EQ(c->m_maxId, 2);  // no index yet, so every poll re-arms it

    // The next read poll that gets through builds the index; after it m_maxId is left alone.
    ReadPoll poll(c, d, bus.packet, &it);
    EXPECT_EQ(poll.result, 0);
    EXPECT_EQ(c->m_tmpItems.size(), 1u);
    // Zero serves as a marker: a poll that re-arms the field would put 2 back.
    c->m_maxId = 0;
    ReadPoll again(c, d, bus.packet, &it);
    EXPECT_EQ(c->m_maxId, 0);
}

TEST(ReadRequest, LinesOfARequest) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "2");
    Item& it = bus.addItem(d, {{"起始地址", "10"}});
    bus.packet.items = {&it};
    AllocatedComponent c;
    c->m_tmpItems[bus.channelKey()];  // index exists: only the request lines
    LogCapture log;
    ReadPoll poll(c, d, bus.packet, &it);
    std::vector<std::string> m = log.messages();
    // Guards the erase below, which needs at least three elements to stay in range.
    ASSERT_GE(m.size(), 4u);
    // The channel pointer differs from run to run, so these leading lines cannot be compared as
    // fixed text.
    m.erase(m.begin(), m.begin() + 3);  // onRead, channel pointer, state
    // The whole sequence is compared, so an added, dropped or reordered line fails. The logged id
    // 0x130000 is 0x30000 | 2 << 19, before the start address 0x10 is added; that is why pbuf[3]
    // is 0x10.
    EXPECT_EQ(m, (std::vector<std::string>{
                     "Parameter ID: 30000",
                     "Parameter ID: 30000",
                     "Converted Parameter ID: 0x30000",
                     "frameFuncCode = 0x30000",
                     "stationAddr = 2",
                     "onread -addStation-id = 0x130000",
                     "最大的起始地址:0x10",
                     "Items size: 1",
                     "Initial minimum register address value: 0x10",
                     "Processing item 0",
                     "最小的寄存器起始地址:0x10",
                     "MaxRegAddr: 0x10, MinRegAddr: 0x10",
                     "onRead-读数据:pbuf[0]:0x0",
                     "onRead-读数据:pbuf[1]:0x13",
                     "onRead-读数据:pbuf[2]:0x0",
                     "onRead-读数据:pbuf[3]:0x10",
                     "onRead-读数据:pbuf[4]:0x0",
                     "onRead-读数据:pbuf[5]:0x1",
                     "Temporary items already exist for Channel ID: " + bus.channelKey(),
                 }));
}

struct KeyCase {
    const char* name;
    Params params;
    const char* station;
    // Unsigned so that values with bit 31 can be written plainly; the index stores them as
    // negative numbers.
    uint32_t key;
};

// A key is built in another order than a request: start address first, then station. It also uses
// 写功能码 where the request uses 功能码. For station 1, 0x30000 + 0x10 = 0x30010, and OR with 0x80000
// gives 0xB0010. Only the exact text "1" as frame type adds bit 31; " 1" and "01" do not.
TEST(ItemIndex, KeysOfItems) {
    const KeyCase cases[] = {
        {"frame type 1 sets bit 31", {{"帧类型", "1"}, {"起始地址", "10"}}, "1", 0x800B0010u},
        {"no frame type", {{"起始地址", "10"}}, "1", 0x000B0010u},
        {"frame type with a space", {{"帧类型", " 1"}, {"起始地址", "10"}}, "1", 0x000B0010u},
        {"frame type 01", {{"帧类型", "01"}, {"起始地址", "10"}}, "1", 0x000B0010u},
        // (0x30000 + 0x80000) | 1 << 19 = 0xB0000; OR first would give 0x130000.
        {"addition before the OR", {{"起始地址", "80000"}}, "1", 0x000B0000u},
        {"nothing configured", {{"写功能码", ""}}, "", 0u},
    };
    for (const KeyCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestBus bus;
        Device& d = bus.addDevice("bms", k.station);
        Item& it = bus.addItem(d, k.params);
        AllocatedComponent c;
        EXPECT_EQ(c->buildItemIndex(&d), 0);
        const ProtocolImpl::ItemIndex& index = c->m_tmpItems[bus.channelKey()];
        ASSERT_EQ(index.size(), 1u);
        EXPECT_EQ(static_cast<uint32_t>(index.begin()->first), k.key);
        // The index holds pointers to the host's own items, so those items must outlive it.
        EXPECT_EQ(index.begin()->second, &it);
    }
}

// Equal keys are visited in device order, then item order; keys with bit 31 come first.
TEST(ItemIndex, EqualKeysKeepDeviceThenItemOrder) {
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    // A device without items between the two others: it must add nothing and must not end the walk
    // early.
    Device& empty = bus.addDevice("bms-empty", "1");
    Device& d2 = bus.addDevice("bms2", "1");
    Item& a = bus.addItem(d1, {{"起始地址", "10"}});
    Item& other = bus.addItem(d1, {{"起始地址", "11"}});
    Item& b = bus.addItem(d1, {{"起始地址", "10"}});
    Item& flagged = bus.addItem(d2, {{"起始地址", "10"}, {"帧类型", "1"}});
    Item& c2 = bus.addItem(d2, {{"起始地址", "10"}});
    (void)empty;
    AllocatedComponent c;
    // Called with the second device, yet the items of the first are expected too: the index covers
    // the device's whole channel.
    c->buildItemIndex(&d2);
    const ProtocolImpl::ItemIndex& index = c->m_tmpItems[bus.channelKey()];
    std::vector<Item*> order;
    for (const auto& entry : index) order.push_back(entry.second);
    // Keys compare as signed numbers, so 0x800B0010 is negative and sorts before 0xB0010 and
    // 0xB0011.
    EXPECT_EQ(order, (std::vector<Item*>{&flagged, &a, &b, &c2, &other}));
    // These are a, b and c2. The flagged item has the same address but differs in bit 31, so it is
    // not counted.
    EXPECT_EQ(index.count(0x000B0010), 3u);
}

// Once a channel has an index, later calls return 0 after a single log line. Items or parameters
// changed after the first build therefore do not reach the index.
TEST(ItemIndex, SnapshotIsNeverRebuilt) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    Item& it = bus.addItem(d, {{"起始地址", "10"}});
    AllocatedComponent c;
    {
        LogCapture log;
        c->buildItemIndex(&d);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "Temporary items not found for Channel ID: " + bus.channelKey(),
                      "Channel device count: 1",
                      "写功能码: 30000",
                      "功能码转换为整数: 0x30000",
                      "帧类型: ",
                      "起始地址 =10",
                      "起始地址转换为整数: 0x10",
                      "插入临时条目: ID=0xb0010",
                  }));
    }
    // Either change would show in a rebuild: the new item as key 0xB0011, the frame type as
    // 0x800B0010.
    bus.addItem(d, {{"起始地址", "11"}});
    it.params["帧类型"] = "1";
    LogCapture log;
    EXPECT_EQ(c->buildItemIndex(&d), 0);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Temporary items already exist for Channel ID: " +
                                        bus.channelKey()}));
    const ProtocolImpl::ItemIndex& index = c->m_tmpItems[bus.channelKey()];
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.begin()->first, 0x000B0010);
}

TEST(ItemIndex, FrameTypeOneLine) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    bus.addItem(d, {{"起始地址", "10"}, {"帧类型", "1"}});
    AllocatedComponent c;
    LogCapture log;
    c->buildItemIndex(&d);
    const std::vector<std::string> m = log.messages();
    // One line more than for an item without a frame type: the extra one, at position 5, reports
    // the function code with bit 31 added, before address and station are applied.
    ASSERT_EQ(m.size(), 9u);
    EXPECT_EQ(m[4], "帧类型: 1");
    EXPECT_EQ(m[5], "帧类型为1，功能码更新为: 0x80030000");
    EXPECT_EQ(m[8], "插入临时条目: ID=0x800b0010");
}

// A channel without devices, or whose devices have no items, gets an empty index that counts
// as built from then on.
TEST(ItemIndex, EmptyIndexForAChannelWithoutItems) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    Item& it = bus.addItem(d, {{"起始地址", "10"}});
    d.items.clear();  // the packet's point, but the device lists no items
    bus.packet.items = {&it};
    AllocatedComponent c;
    ReadPoll poll(c, d, bus.packet, &it);
    ASSERT_EQ(c->m_tmpItems.count(bus.channelKey()), 1u);
    EXPECT_TRUE(c->m_tmpItems[bus.channelKey()].empty());

    TestBus lonely;
    Device orphan;  // polled through a channel that lists no devices
    orphan.channel = &lonely.channel;
    // Gives this channel a key of its own. With the same key as the first bus, the call below
    // would find that bus's index and build nothing.
    lonely.channel.getBase().getObjid().data1 = 0x42;
    EXPECT_EQ(c->buildItemIndex(&orphan), 0);
    ASSERT_EQ(c->m_tmpItems.count(lonely.channelKey()), 1u);
    EXPECT_TRUE(c->m_tmpItems[lonely.channelKey()].empty());
    EXPECT_EQ(c->m_tmpItems.size(), 2u);
}

// Lookups never add keys: after a full read poll every parameter map is as it was.
TEST(ReadRequest, HostParameterMapsStayUnchanged) {
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "");
    Device& d2 = bus.addDevice("bms2", "2");
    Item& a = bus.addItem(d1, {{"起始地址", "10"}});
    Item& b = bus.addItem(d2, {});
    // Keys are removed before the copies are taken, so a lookup through operator[] would put them
    // back and break the comparisons at the end.
    a.params.erase("写功能码");
    b.params.erase("功能码");
    bus.packet.items = {&a, &b};
    const Params pa = a.params, pb = b.params, p1 = d1.params, p2 = d2.params;
    AllocatedComponent c;
    ReadPoll poll(c, d1, bus.packet, &a);
    EXPECT_EQ(poll.result, 0);
    // An item without a start address counts as address 0, so the range is 0 to 0x10 and the count
    // 0x11. The station comes from the polled device, which has none; the second device's 2 plays
    // no part.
    EXPECT_EQ(poll.request(), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x11}));
    EXPECT_EQ(a.params, pa);
    EXPECT_EQ(b.params, pb);
    EXPECT_EQ(d1.params, p1);
    EXPECT_EQ(d2.params, p2);
}

}  // namespace
