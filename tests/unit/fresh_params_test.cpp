// A host may change a point's or a station's parameters between two polls. The reply path
// reads them afresh at every poll (nothing parsed is kept from one call to the next), so the
// next poll's request, length check and conversion follow the change; only the item index is
// a snapshot of the channel's first read poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Component.h"
#include "Fixture.h"
#include "GuardedBytes.h"
#include "LogCapture.h"
#include "ReplyBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kReg10 = 0xB0010;  // station 1, function code 3, register 0x10

class FreshParams : public testing::Test {
protected:
    void SetUp() override {
        c->m_state = 3;  // allocation finished
        c->m_allocDone = 1;
        bus.packet.items = {&a, &b};
    }

    // One poll as the host makes it: the request, then the reply when the length check calls
    // it complete. Returns the request bytes; `complete` gets isResponseOK's result.
    Bytes poll(const Bytes& replyBytes) {
        uint8_t frame[12] = {};
        int32_t len = 0;
        EXPECT_EQ(c->onRead(&d1, &bus.packet, &a, frame, len), 0);
        GuardedBytes reply(replyBytes);
        complete = c->isResponseOK(&d1, &bus.packet, &a, reply.data(), reply.size());
        int result = 0;
        if (complete == 0) c->onResponse(&d1, &bus.packet, &a, reply.data(), reply.size(), result);
        return Bytes(frame, frame + (len > 0 ? len : 0));
    }

    LogCapture quiet;
    Component c;
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    Item& a = bus.addItem(d1, {{"起始地址", "10"}, {"数据类型", "I"}, {"字节序", "BA"}});
    Item& b = bus.addItem(d1, {{"起始地址", "11"}, {"数据类型", "I"}, {"字节序", "BA"}});
    int complete = -1;
};

TEST_F(FreshParams, ConversionFollowsTheTypeAndByteOrderOfThisPoll) {
    const Bytes reply = ::reply({frame(kReg10, {0x0102, 0x8001})});
    EXPECT_EQ(poll(reply), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x02}));
    EXPECT_EQ(a.value, "258.0000");
    EXPECT_EQ(b.value, "-32767.0000");

    a.params["字节序"] = "AB";
    b.params["数据类型"] = "B";
    b.params["位地址"] = "0.4";
    poll(reply);
    EXPECT_EQ(a.value, "513.0000");  // 0x0102 with its bytes exchanged
    EXPECT_EQ(b.value, "1.0000");    // bits 0-3 of the low byte 0x01, twice

    a.params["字节序"] = "ba";  // not a byte order: nothing stored
    b.params.erase("位地址");    // a bit point without bit address: nothing stored
    a.rawMax = 0;
    poll(::reply({frame(kReg10, {7, 8})}));
    EXPECT_EQ(a.value, "513.0000");
    EXPECT_EQ(b.value, "1.0000");

    a.params["字节序"] = "BA";
    a.rawMax = 655.35;  // scaled by the range of this poll: raw 7 is 700 on 0..65535
    poll(::reply({frame(kReg10, {7, 8})}));
    EXPECT_EQ(a.value, "700.0000");
}

TEST_F(FreshParams, RequestAndLengthCheckFollowTheRangeAndStationOfThisPoll) {
    const Bytes twoRegisters = ::reply({frame(kReg10, {1, 2})}, 8);
    EXPECT_EQ(poll(twoRegisters), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x02}));
    EXPECT_EQ(complete, 0);

    b.params["起始地址"] = "13";  // the packet now spans 0x10 to 0x13
    EXPECT_EQ(poll(twoRegisters), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x04}));
    EXPECT_EQ(complete, 1);  // 8 bytes of the 12 that four registers take

    d1.params["站地址"] = "2";
    a.params["功能码"] = "30001";
    EXPECT_EQ(poll(::reply({frame(0x130010, {5, 6, 7, 8})})),
              (Bytes{0x00, 0x13, 0x00, 0x11, 0x00, 0x04}));
    EXPECT_EQ(complete, 0);
    // The index still holds the points under station 1's identifiers, while the value's own
    // identifier is built from the polled station: neither matches, nothing is stored.
    EXPECT_EQ(a.value, "1.0000");
}

TEST_F(FreshParams, AnIdentifierChangedOnTheHostStopsTheValues) {
    const Bytes reply = ::reply({frame(kReg10, {3, 4})});
    poll(reply);
    EXPECT_EQ(a.value, "3.0000");
    a.params["写功能码"] = "60000";  // the item's own identifier is no longer the register's
    poll(::reply({frame(kReg10, {5, 6})}));
    EXPECT_EQ(a.value, "3.0000");
    EXPECT_EQ(b.value, "6.0000");
    a.params["写功能码"] = "30000";
    poll(::reply({frame(kReg10, {9, 10})}));
    EXPECT_EQ(a.value, "9.0000");
}

}  // namespace
