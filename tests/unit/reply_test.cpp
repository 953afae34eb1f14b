// Reply acceptance (isResponseOK) and routing (onResponse): allocation replies go to the
// handshake until it has finished, register replies to the items afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplyBytes.h"

namespace {

// One station with a packet of registers 0x10 to 0x13 (4 registers, valid length 12).
struct ReplyBus {
    // Must stay declared before device, whose initializer already calls into it.
    TestBus bus;
    Device& device = bus.addDevice("bms1", "1");
    ReplyBus() {
        for (const char* addr : {"10", "11", "12", "13"})
            bus.packet.items.push_back(
                &bus.addItem(device, {{"起始地址", addr}, {"数据类型", "I"}, {"字节序", "BA"}}));
    }
    Item& first() { return *bus.packet.items[0]; }
};

// Returns 0 when the reply counts as complete and 1 when it does not. The payload is all zeros, so
// only the device state, the length and the allocation flag can decide the outcome.
int isOk(Component& c, ReplyBus& r, int32_t state, int32_t len) {
    r.device.commState = state;
    // A negative length gets an empty buffer, since converting -1 to size_t would ask for a huge
    // one. The call below still passes the negative length on.
    std::vector<uint8_t> bytes(static_cast<size_t>(len > 0 ? len : 0), 0);
    return c->isResponseOK(&r.device, &r.bus.packet, &r.first(), bytes.data(), len);
}

// While allocation is unfinished neither state nor length matters, so even an empty reply in an
// unknown state is accepted.
TEST(IsResponseOk, EveryReplyIsCompleteWhileAllocating) {
    Component c;
    ReplyBus r;
    for (int32_t state : {-1, 0, 1, 2, 3, 8, 16, 17})
        for (int32_t len : {0, 5, 11, 12, 100}) EXPECT_EQ(isOk(c, r, state, len), 0) << state;
}

TEST(IsResponseOk, AfterAllocationTheDeviceStatePicksTheCheck) {
    Component c;
    c->m_allocDone = 1;
    ReplyBus r;
    struct Case {
        int32_t state, len;
        int expected;
    };
    // State 8 accepts any length, even 0. States 1, 2 and 16 need at least 4 + 2 * 4 = 12 bytes,
    // the identifier plus two per register, and accept longer replies such as 24. Other states
    // refuse even a sufficient length. A length of -1 must compare as a signed number, or it would
    // pass as a very large one.
    const Case cases[] = {
        {8, 0, 0},   {8, 11, 0},  {0, 12, 1},  {3, 12, 1},  {4, 12, 1},
        {17, 12, 1}, {-1, 12, 1}, {2, 11, 1},  {2, 12, 0},  {2, 24, 0},
        {1, 11, 1},  {1, 12, 0},  {16, 11, 1}, {16, 12, 0}, {2, -1, 1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(isOk(c, r, k.state, k.len), k.expected) << k.state << " " << k.len;
}

TEST(IsResponseOk, LogsTheRangeAndLengthsItCompares) {
    Component c;
    c->m_allocDone = 1;
    ReplyBus r;
    LogCapture log;
    isOk(c, r, 2, 11);
    const auto m = log.messages();
    EXPECT_EQ(m.front(), "isResponseOk");
    // The count comes from the address range: 0x13 - 0x10 + 1 = 4. These lines are searched for
    // anywhere in the log, so others may be added between them.
    EXPECT_NE(std::find(m.begin(), m.end(), "reg:4"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "最大寄存器地址:0x13,最小寄存器数量:0x10,寄存器个数:0x4,数据长度:12,"
                        "合法的数据长度=11"),
              m.end());
    EXPECT_EQ(m.back(), "isResponseOK返回值:1");
}

// A host may hand over a packet without items; it counts as one register then.
TEST(IsResponseOk, APacketWithoutItemsIsCheckedWithoutCrashing) {
    Component c;
    c->m_allocDone = 1;
    TestBus bus;
    Device& d = bus.addDevice("bms1", "1");
    d.commState = 2;
    GuardedBytes bytes(reply({frame(0xB0010, {7})}, 6));
    // One register needs 4 + 2 = 6 bytes, so 5 is one short and 6 is just enough.
    EXPECT_EQ(c->isResponseOK(&d, &bus.packet, nullptr, bytes.data(), 5), 1);
    EXPECT_EQ(c->isResponseOK(&d, &bus.packet, nullptr, bytes.data(), 6), 0);
    // A marker value: onResponse returns 0 and leaves this output parameter as the caller set it.
    int result = 42;
    EXPECT_EQ(c->onResponse(&d, &bus.packet, nullptr, bytes.data(), bytes.size(), result), 0);
    EXPECT_EQ(result, 42);
}

// Allocation reply for station 1 on 0x7F0: byte 7 names the station that answers.
const std::vector<uint8_t> kStation1Answer = {0x00, 0x00, 0x07, 0xF0, 0, 0, 0, 0x01};

// An answer from the awaited station moves the handshake on: the current id goes from 1 to 2 and
// the state from receiving (2) back to sending (1). The three waiting device states must behave
// alike here.
TEST(OnResponse, WhileAllocatingRepliesGoToTheHandshake) {
    for (int32_t state : {1, 2, 16}) {
        Component c;
        c->m_state = 2;  // waiting for station 1
        ReplyBus r;
        r.device.commState = state;
        GuardedBytes bytes(kStation1Answer);
        int result = 42;
        EXPECT_EQ(c->onResponse(&r.device, &r.bus.packet, &r.first(), bytes.data(), 8, result), 0);
        EXPECT_EQ(c->m_currentId, 2) << state;
        EXPECT_EQ(c->m_state, 1) << state;
        EXPECT_EQ(result, 42);
    }
}

TEST(OnResponse, AfterAllocationRepliesReachTheItems) {
    Component c;
    c->m_allocDone = 1;
    c->m_state = 3;
    ReplyBus r;
    // The index is seeded by hand in place of a read poll. The key is (0x30000 + 0x10) | 1 << 19
    // and must equal the identifier in the reply frame.
    c->m_tmpItems[r.bus.channelKey()].emplace(0xB0010, &r.first());
    r.device.commState = 2;
    GuardedBytes bytes(reply({frame(0xB0010, {0x0102})}, 6));
    int result = 42;
    EXPECT_EQ(c->onResponse(&r.device, &r.bus.packet, &r.first(), bytes.data(), 6, result), 0);
    // The word 0x0102 is 258, stored as text with four decimals.
    EXPECT_EQ(r.first().value, "258.0000");
    EXPECT_EQ(result, 42);
}

// Five bytes or a state the plug-in did not set: only the entry lines, nothing decoded.
TEST(OnResponse, ShortRepliesAndOtherStatesDoNothing) {
    struct Case {
        int32_t allocDone, state, len;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> waitLines = {"onResponse", "WRITE_WAIT",
                                                "当前状态:3 ---0-初始化，1-发送，2-接收,3-结束"};
    // Five bytes stop a reply in the waiting states, with allocation finished or not; six are
    // enough in the test above. In the other states a full 12 bytes end after the first line.
    const Case cases[] = {
        {1, 2, 5, waitLines},        {0, 16, 5, waitLines},      {1, 8, 12, {"onResponse"}},
        {0, 8, 12, {"onResponse"}},  {1, 0, 12, {"onResponse"}}, {1, 17, 12, {"onResponse"}},
        {1, -2, 12, {"onResponse"}},
    };
    for (const Case& k : cases) {
        Component c;
        c->m_allocDone = k.allocDone;
        c->m_state = 3;
        ReplyBus r;
        // The item is indexed under the frame's identifier, so a reply that was decoded by mistake
        // would show up in its value.
        c->m_tmpItems[r.bus.channelKey()].emplace(0xB0010, &r.first());
        r.device.commState = k.state;
        GuardedBytes bytes(reply({frame(0xB0010, {0x0102})}, k.len));
        int result = 42;
        LogCapture log;
        EXPECT_EQ(c->onResponse(&r.device, &r.bus.packet, &r.first(), bytes.data(), k.len, result),
                  0);
        EXPECT_EQ(log.messages(), k.lines) << k.allocDone << " " << k.state << " " << k.len;
        EXPECT_EQ(result, 42);
        EXPECT_EQ(r.first().value, "");
        EXPECT_EQ(c->m_state, 3);
    }
}

}  // namespace
