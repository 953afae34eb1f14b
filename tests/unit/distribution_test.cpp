// Register values -> items: the channel index lookup, the item's own identifier from the
// polled device's station, equal keys in index order, the early returns, frame type "1".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplyBytes.h"

namespace {

// Station 1, write function code 30000, register 0x10: (0x30000 + 0x10) | 1 << 19.
constexpr int32_t kReg10 = 0xB0010;
constexpr int32_t kReg11 = 0xB0011;
constexpr uint32_t kFlag = 0x80000000u;

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class Distribution : public testing::Test {
protected:
    Item& point(Device& d, const char* addr, std::map<std::string, std::string> extra = {}) {
        extra["起始地址"] = addr;
        extra.emplace("数据类型", "I");
        extra.emplace("字节序", "BA");
        return bus.addItem(d, extra);
    }
    void index(int32_t key, Item* item) { c->m_tmpItems[bus.channelKey()].emplace(key, item); }

    // The reply as the polled device's packet of registers 0x10 (and 0x11) decodes it.
    int deliver(Device& polled, const std::vector<uint8_t>& bytes, int32_t len = -1) {
        GuardedBytes buf(bytes);
        return c->normalDatasResponse(&polled, &bus.packet, bus.packet.items[0], buf.data(),
                                      len < 0 ? buf.size() : len);
    }

    Component c;
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    Item& reg10 = point(d1, "10");
    Item& reg11 = point(d1, "11");
    void SetUp() override { bus.packet.items = {&reg10, &reg11}; }
};

TEST_F(Distribution, ADeviceWithoutChannelIsReportedAndNothingIsDecoded) {
    index(kReg10, &reg10);
    d1.channel = nullptr;
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {1, 2})})), 1);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"bms1, 父通道为空, 无法进行数据解析"}));
    EXPECT_EQ(log.messages('E').size(), 1u);
    EXPECT_EQ(reg10.value, "");
}

TEST_F(Distribution, AChannelWithoutIndexStopsAtTheFirstRegister) {
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {1, 2})})), 1);
    const auto m = log.messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(m.end() - 3, m.end()),
        (std::vector<std::string>{"addData.size=2", "Processing data pair with ID: 0xb0010",
                                  "m_tmpItems.count(pC->getBase().getObjid().toString()) <0"}));
    EXPECT_EQ(reg10.value, "");
}

TEST_F(Distribution, EachRegisterReachesTheItemsIndexedUnderIt) {
    Item& twin = point(d1, "10");  // a second point on register 0x10
    index(kReg10, &reg10);
    index(kReg10, &twin);
    index(kReg11, &reg11);
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {0x8001, 0x00FF})})), 0);
    EXPECT_EQ(reg10.value, "-32767.0000");
    EXPECT_EQ(twin.value, "-32767.0000");
    EXPECT_EQ(reg11.value, "255.0000");

    const auto m = log.messages();
    EXPECT_TRUE(has(m, "pbuf[4]= 0x80,pbuf[5] = 0x1,pbuf[6] = 0x0,pbuf[7] = 0xff"));
    EXPECT_TRUE(
        has(m, "Found temporary items for Channel ID: 12345678-9abc-def0-0123-456789abcdef"));
    EXPECT_TRUE(has(m, "Temporary items size: 3"));
    EXPECT_TRUE(has(m, "Number of items with ID 0xb0010: 2"));
    EXPECT_TRUE(has(m, "t_iId = 0x30010,t_iaddr =1,"));
    EXPECT_TRUE(has(m, "设置的数据buf=-32767,paraID = 0xb0010"));
    EXPECT_LT(indexOf(m, "Processing item 2 for ID 0xb0010"),
              indexOf(m, "Processing item 1 for ID 0xb0010"));
    EXPECT_LT(indexOf(m, "Processing item 1 for ID 0xb0010"), m.size());
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](const std::string& s) {
                                return s.rfind("缓存条目中的缓存地址:0xb0010,0x", 0) == 0;
                            }),
              4);  // both index entries of 0x10, listed once per register
}

TEST_F(Distribution, RegistersWithoutItemsAreSkipped) {
    index(kReg11, &reg11);
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {1, 0xFFFF})})), 0);
    EXPECT_EQ(reg11.value, "-1.0000");
    const auto m = log.messages();
    EXPECT_TRUE(has(m, "Number of items with ID 0xb0010: 0"));
    EXPECT_TRUE(has(m, "设置的数据buf=-1,paraID = 0xb0011"));
}

TEST_F(Distribution, ANullItemDropsTheRestOfTheReply) {
    index(kReg10, &reg10);
    index(kReg10, nullptr);
    index(kReg11, &reg11);
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {1, 2})})), 1);
    EXPECT_EQ(reg10.value, "1.0000");
    EXPECT_EQ(reg11.value, "");
    EXPECT_TRUE(has(log.messages(), "......item== NULL......"));
}

// paraData comes from the polled device; an item of another station on the same channel is
// found under its own identifier but does not take the value.
TEST_F(Distribution, TheItemIdentifierUsesThePolledDevicesStation) {
    Device& d2 = bus.addDevice("bms2", "2");
    Item& p = point(d2, "5", {{"写功能码", "60000"}});
    index(0x160005, &p);
    bus.packet.items = {&p};

    deliver(d1, reply({frame(0x160005, {7})}, 6));
    EXPECT_EQ(p.value, "");  // polled as station 1: paraData 0xe0005

    deliver(d2, reply({frame(0x160005, {7})}, 6));
    EXPECT_EQ(p.value, "7.0000");
    deliver(d2, reply({frame(0x80160005u, {8})}, 6));  // looked up as 0x160005
    EXPECT_EQ(p.value, "8.0000");

    Device& bare = bus.addDevice("bare", "");  // no station: paraData = 0x60005
    Item& q = point(bare, "5", {{"写功能码", "60000"}});
    index(0x60005, &q);
    bus.packet.items = {&q};
    deliver(bare, reply({frame(0x60005, {9})}, 6));
    EXPECT_EQ(q.value, "9.0000");
}

// Items of frame type "1" sit under their identifier with bit 31 set; a register that arrives
// in a flagged frame reaches them after the unflagged items of the same register.
TEST_F(Distribution, FlaggedFramesAlsoReachItemsOfFrameType1) {
    Item& typed = point(d1, "10", {{"帧类型", "1"}});
    index(kReg10, &reg10);
    index(static_cast<int32_t>(kReg10 | kFlag), &typed);

    deliver(d1, reply({frame(kReg10, {3})}, 6));
    EXPECT_EQ(reg10.value, "3.0000");
    EXPECT_EQ(typed.value, "");  // an unflagged frame is not theirs

    LogCapture log;
    deliver(d1, reply({frame(kReg10 | kFlag, {4})}, 6));
    EXPECT_EQ(reg10.value, "4.0000");
    EXPECT_EQ(typed.value, "4.0000");
    const auto m = log.messages();
    EXPECT_LT(indexOf(m, "Number of items with ID 0xb0010: 1"),
              indexOf(m, "Number of items with ID 0x800b0010: 1"));
    EXPECT_TRUE(has(m, "Processing item 1 for ID 0x800b0010"));
    EXPECT_EQ(std::count(m.begin(), m.end(), "receiveData:0xb0010,paraData:0xb0010"), 2);
}

TEST_F(Distribution, ShortRepliesShowZeroForBytesNotReceived) {
    index(kReg10, &reg10);
    bus.packet.items = {&reg10};
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {0x1234})}, 6)), 0);
    EXPECT_TRUE(has(log.messages(), "pbuf[4]= 0x12,pbuf[5] = 0x34,pbuf[6] = 0x0,pbuf[7] = 0x0"));
}

TEST_F(Distribution, AnEmptyDataSetIsDistributedAsNothing) {
    index(kReg10, &reg10);
    LogCapture log;
    EXPECT_EQ(deliver(d1, reply({frame(kReg10, {1, 2})}, 3)), 0);
    const auto m = log.messages();
    EXPECT_TRUE(has(m, "pbuf[4]= 0x0,pbuf[5] = 0x0,pbuf[6] = 0x0,pbuf[7] = 0x0"));
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](const std::string& s) { return s.rfind("addrFrame", 0) == 0; }),
              0);
    EXPECT_EQ(reg10.value, "");
}

}  // namespace
