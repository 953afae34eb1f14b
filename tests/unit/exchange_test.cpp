// One whole session of a fresh component: the GPIO pulse and the allocation of stations 1
// and 2 with crafted replies, then read polls of two stations on one channel whose replies
// carry every data type and byte order in single- and multi-frame form.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/GpioFile.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/ReplyBytes.h"
#include "tests/support/TwoStations.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Exchange : public testing::Test, protected TwoStations {
protected:
    void SetUp() override { c->m_gpioValuePath = gpio.path(); }

    Bytes poll(Device& d, Packet& p) {
        buf.fill(0);
        len = -1;
        result = c->onRead(&d, &p, p.items[0], buf.data(), len);
        return Bytes(buf.begin(), buf.begin() + (len > 0 ? len : 0));
    }
    // The host's side of one reply: it decodes only what isResponseOK calls complete.
    int answer(Device& d, Packet& p, const Bytes& bytes) {
        GuardedBytes reply(bytes);
        const int complete = c->isResponseOK(&d, &p, p.items[0], reply.data(), reply.size());
        if (complete != 0) return complete;
        int hostResult = 42;
        c->onResponse(&d, &p, p.items[0], reply.data(), reply.size(), hostResult);
        EXPECT_EQ(hostResult, 42);
        return complete;
    }
    static Bytes allocReply(uint8_t station) {
        return {0x00, 0x00, 0x07, 0xF0, 0, 0, 0, station, 0, 0, 0, 0};
    }

    Component c;
    GpioFile gpio;
    std::array<uint8_t, 64> buf{};
    int32_t len = 0;
    int result = -1;
};

TEST_F(Exchange, AllocationThenReadPollsDeliverEngineeringValues) {
    // Pulse: five polls build nothing, the sixth writes "1" and the frame for station 1.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(poll(d1, p1).empty()) << i;
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(poll(d1, p1), (Bytes{0, 0, 0x07, 0xF0, 1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d1.commState, 16);
    EXPECT_EQ(answer(d1, p1, allocReply(1)), 0);
    EXPECT_EQ(poll(d1, p1), (Bytes{0, 0, 0x07, 0xF0, 2, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(d1, p1, allocReply(2)), 0);
    EXPECT_EQ(c->m_allocDone, 1);
    EXPECT_EQ(c->m_state, 3);

    // Station 1, registers 0x10..0x14: a full frame and a short last frame of one register,
    // 18 bytes as the host counts them.
    EXPECT_EQ(poll(d1, p1), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x05}));
    EXPECT_EQ(d1.commState, 2);
    const Bytes first =
        reply({frame(0xB0010, {523, 0x0102, 0xFFFF, 0x0080}), frame(0xB0014, {0x0A0C})}, 18);
    EXPECT_EQ(answer(d1, p1, Bytes(first.begin(), first.begin() + 12)), 1);  // still short
    EXPECT_EQ(answer(d1, p1, first), 0);
    EXPECT_EQ(a.value, "52.3000");
    EXPECT_EQ(b.value, "513.0000");
    EXPECT_EQ(ui.value, "-1.0000");
    EXPECT_EQ(uiAb.value, "-32768.0000");
    EXPECT_EQ(bits.value, "12.0000");   // bits 0..3 of 0x0C
    EXPECT_EQ(bitsAb.value, "3.0000");  // bits 2..5 of 0x0C0C
    EXPECT_EQ(h.value, "");
    const int32_t firstStamp = a.updateTimeMs;

    // Station 2 in one frame; its register 0x21 comes in a flagged frame, which the unflagged
    // point of 0x20 and the frame-type "1" point of 0x21 both take.
    EXPECT_EQ(poll(d2, p2), (Bytes{0x00, 0x13, 0x00, 0x20, 0x00, 0x02}));
    EXPECT_EQ(answer(d2, p2, reply({frame(0x80130020u, {7, 9})}, 8)), 0);
    EXPECT_EQ(h.value, "7.0000");
    EXPECT_EQ(typed.value, "0.9000");
    EXPECT_EQ(a.value, "52.3000");

    // The next poll of station 1 in whole slots: values move on, previous values stay.
    EXPECT_EQ(poll(d1, p1), (Bytes{0x00, 0x0B, 0x00, 0x10, 0x00, 0x05}));
    EXPECT_EQ(
        answer(d1, p1, reply({frame(0xB0010, {600, 0x0201, 1, 0x0100}), frame(0xB0014, {0x0001})})),
        0);
    EXPECT_EQ(a.value, "60.0000");
    EXPECT_EQ(a.lastValue, "52.3000");
    EXPECT_EQ(b.value, "258.0000");
    EXPECT_EQ(b.lastValue, "513.0000");
    EXPECT_EQ(uiAb.value, "1.0000");
    EXPECT_EQ(bits.value, "1.0000");
    EXPECT_EQ(bitsAb.value, "0.0000");
    EXPECT_EQ(bitsAb.lastValue, "3.0000");

    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d+\.\d{6})");
    for (Item* it : {&a, &b, &ui, &uiAb, &bits, &bitsAb, &h, &typed})
        EXPECT_TRUE(std::regex_match(it->updateTime, stamp)) << it->updateTime;
    EXPECT_EQ(a.updateInterval, static_cast<int32_t>(static_cast<uint32_t>(a.updateTimeMs) -
                                                     static_cast<uint32_t>(firstStamp)));
    EXPECT_GE(a.updateInterval, 0);
    EXPECT_LT(a.updateInterval, 10000);
}

}  // namespace
