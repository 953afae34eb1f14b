// Reply bytes -> data set: one-frame and multi-frame decoding, short and overlapping replies.
// Every reply ends at a no-access page, so a read past the received length faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplyBytes.h"

namespace {

using DataSet = ProtocolImpl::DataSet;

// The decoders take the valid length only to pass it along; any value does.
constexpr int32_t kAnyValidLen = 0;

DataSet less(Component& c, const std::vector<uint8_t>& bytes, int32_t count) {
    GuardedBytes buf(bytes);
    return c->handleDataLess(buf.data(), buf.size(), count, kAnyValidLen);
}

DataSet greater(Component& c, const std::vector<uint8_t>& bytes, int32_t count) {
    GuardedBytes buf(bytes);
    return c->handleDataGreater(buf.data(), buf.size(), count, kAnyValidLen);
}

TEST(DataSet, OneFrameGivesItsRegistersFromTheFrameIdentifier) {
    Component c;
    const std::vector<uint8_t> bytes = {0x00, 0x00, 0x01, 0x80, 0x12, 0x34, 0x00, 0x2A};
    EXPECT_EQ(less(c, bytes, 2), (DataSet{{0x180, 0x1234}, {0x181, 0x2A}}));
}

TEST(DataSet, OneShortFrameFillsMissingRegistersWith0xFFFF) {
    Component c;
    const std::vector<uint8_t> bytes = {0x00, 0x00, 0x01, 0x80, 0x12, 0x34, 0x00, 0x2A};
    LogCapture log;
    const DataSet set = less(c, bytes, 4);
    EXPECT_EQ(set, (DataSet{{0x180, 0x1234}, {0x181, 0x2A}, {0x182, 0xFFFF}, {0x183, 0xFFFF}}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "帧id:0x180",
                                  "handleDataLess",
                                  "Data insufficient for regNum 2, setting default value 0xFFFF",
                                  "Added to dataSet: addrFrame=0x182, value=0xffff",
                                  "Data insufficient for regNum 3, setting default value 0xFFFF",
                                  "Added to dataSet: addrFrame=0x183, value=0xffff",
                                  "addrFrame = 0x180, value = 0x1234",
                                  "addrFrame = 0x181, value = 0x2a",
                                  "addrFrame = 0x182, value = 0xffff",
                                  "addrFrame = 0x183, value = 0xffff",
                              }));
}

// A register needs both its bytes: one odd byte more does not make it.
TEST(DataSet, OneFrameNeverReadsPastTheReceivedLength) {
    Component c;
    const std::vector<uint8_t> full = {0x00, 0x00, 0x01, 0x80, 0x12, 0x34, 0x56, 0x78};
    for (int len = 0; len <= 8; ++len) {
        const DataSet set = less(c, reply({full}, len), 2);
        if (len < 4) {
            EXPECT_TRUE(set.empty()) << len;  // no identifier, no key
            continue;
        }
        EXPECT_EQ(set.at(0x180), len >= 6 ? 0x1234 : 0xFFFF) << len;
        EXPECT_EQ(set.at(0x181), len >= 8 ? 0x5678 : 0xFFFF) << len;
    }
    EXPECT_TRUE(less(c, full, 0).empty());
}

TEST(DataSet, NegativeLengthsReadNothing) {
    Component c;
    GuardedBytes buf(reply({frame(0x100, {1, 2, 3, 4})}));
    for (int32_t len : {-1, -12, INT32_MIN}) {
        EXPECT_TRUE(c->handleDataLess(buf.data(), len, 2, kAnyValidLen).empty()) << len;
        EXPECT_TRUE(c->handleDataGreater(buf.data(), len, 5, kAnyValidLen).empty()) << len;
    }
}

TEST(DataSet, SeveralFramesAreKeyedFromTheirOwnIdentifiers) {
    Component c;
    // The second frame's identifier does not continue from the first: 0x200, not 0x104.
    const auto bytes = reply({frame(0x100, {1, 2, 3, 4}), frame(0x200, {5, 6, 7, 8})});
    EXPECT_EQ(greater(c, bytes, 6),
              (DataSet{{0x100, 1}, {0x101, 2}, {0x102, 3}, {0x103, 4}, {0x200, 5}, {0x201, 6}}));
}

TEST(DataSet, LaterFramesOverwriteEarlierOnes) {
    Component c;
    EXPECT_EQ(greater(c, reply({frame(0x100, {1, 2, 3, 4}), frame(0x100, {5, 6, 7, 8})}), 8),
              (DataSet{{0x100, 5}, {0x101, 6}, {0x102, 7}, {0x103, 8}}));
    EXPECT_EQ(greater(c, reply({frame(0x100, {1, 2, 3, 4}), frame(0x102, {5, 6, 7, 8})}), 8),
              (DataSet{{0x100, 1}, {0x101, 2}, {0x102, 5}, {0x103, 6}, {0x104, 7}, {0x105, 8}}));
}

TEST(DataSet, FlaggedIdentifiersKeepBit31AndSortFirst) {
    Component c;
    const DataSet set =
        greater(c, reply({frame(0x100, {1, 2, 3, 4}), frame(0x80000100u, {5, 6, 7, 8})}), 8);
    ASSERT_EQ(set.size(), 8u);
    EXPECT_EQ(set.begin()->first, static_cast<int32_t>(0x80000100u));
    EXPECT_EQ(set.begin()->second, 5);
    EXPECT_EQ(std::next(set.begin(), 4)->first, 0x100);
}

// Frames in any order, with repeated and overlapping identifiers and identifiers that wrap
// into bit 31 within a frame, give what an ordered map of the same stores gives: ascending
// signed keys, each once, the register decoded last winning.
TEST(DataSet, FramesInAnyOrderGiveWhatAnOrderedMapGives) {
    const uint32_t ids[] = {0x100, 0x102, 0x0FE, 0x80000100u, 0x7FFFFFFEu, 0xFFFFFFFEu, 0x104};
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    Component c;
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<uint8_t>> frames;
        std::map<int32_t, int32_t> model;
        const int n = 1 + static_cast<int>(next() % 6);
        const int32_t count = static_cast<int32_t>(next() % 26);
        int32_t remaining = count;
        for (int f = 0; f < n; ++f) {
            const uint32_t id = ids[next() % (sizeof ids / sizeof ids[0])];
            std::vector<uint16_t> regs;
            for (uint32_t k = 0; k < 4; ++k) {
                regs.push_back(static_cast<uint16_t>(next() >> 8));
                if (remaining > 0) {
                    model[static_cast<int32_t>(id + k)] = regs.back();
                    --remaining;
                }
            }
            frames.push_back(frame(id, regs));
        }
        const DataSet set = greater(c, reply(frames), count);
        EXPECT_EQ(set, DataSet(model.begin(), model.end())) << round;
    }
}

// 5 registers take one full frame and a frame of one register: 18 bytes, which
// isResponseOK already calls complete. The last frame's register must not be lost.
TEST(DataSet, AShortLastFrameGivesTheRegistersItCarries) {
    Component c;
    const auto slots = reply({frame(0x100, {1, 2, 3, 4}), frame(0x104, {5})});
    const DataSet five{{0x100, 1}, {0x101, 2}, {0x102, 3}, {0x103, 4}, {0x104, 5}};
    EXPECT_EQ(greater(c, reply({slots}, 18), 5), five);
    EXPECT_EQ(greater(c, slots, 5), five);  // whole slots: as before

    // 6 registers in 20 bytes (their valid length): the second frame carries two.
    const auto six = reply({frame(0x100, {1, 2, 3, 4}), frame(0x104, {5, 6})});
    EXPECT_EQ(greater(c, reply({six}, 20), 6).size(), 6u);
    EXPECT_EQ(greater(c, reply({six}, 19), 6).size(), 5u);  // half a register is none

    // Without its four identifier bytes a frame gives nothing.
    EXPECT_EQ(greater(c, reply({slots}, 15), 5).size(), 4u);
    EXPECT_EQ(greater(c, reply({slots}, 6), 5), (DataSet{{0x100, 1}}));
    EXPECT_TRUE(greater(c, reply({slots}, 3), 5).empty());
}

TEST(DataSet, FramesAfterTheCountAreVisitedButStoreNothing) {
    Component c;
    const auto bytes =
        reply({frame(0x100, {1, 2, 3, 4}), frame(0x104, {5, 6, 7, 8}), frame(0x300, {9})});
    LogCapture log;
    EXPECT_EQ(greater(c, bytes, 5).size(), 5u);
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "帧id:0x300"), 1);
    // The data set so far is logged after every frame: 4 + 5 + 5 lines.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("addrFrame = ", 0) == 0; }),
              14);
}

// The packet's range picks the decoder: 4 registers fit one frame, 5 do not.
TEST(DataSet, ThePacketRangePicksTheDecoder) {
    Component c;
    TestBus bus;
    Device& d = bus.addDevice("bms1", "1");
    for (const char* addr : {"10", "11", "12", "13"})
        bus.packet.items.push_back(&bus.addItem(d, {{"起始地址", addr}}));
    GuardedBytes one(reply({frame(0x100, {1, 2, 3, 4})}, 8));
    LogCapture log;
    EXPECT_EQ(c->retDataSet(&bus.packet, bus.packet.items[0], one.data(), one.size()).size(), 4u);
    bus.packet.items.push_back(&bus.addItem(d, {{"起始地址", "14"}}));
    GuardedBytes two(reply({frame(0x100, {1, 2, 3, 4}), frame(0x104, {5})}, 18));
    EXPECT_EQ(c->retDataSet(&bus.packet, bus.packet.items[0], two.data(), two.size()).size(), 5u);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "regNum:4,dataLen:12"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "regNum:5,dataLen:18"), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "handleDataLess"), 1);
}

// Addresses 0 and 0x40000000 wrap the valid length negative, which picks the one-frame
// decoder for a billion registers; a frame still gives four at most.
TEST(DataSet, AnAbsurdRangeStillDecodesOneFrame) {
    Component c;
    TestBus bus;
    Device& d = bus.addDevice("bms1", "1");
    bus.packet.items = {&bus.addItem(d, {{"起始地址", "0"}}),
                        &bus.addItem(d, {{"起始地址", "40000000"}})};
    GuardedBytes buf(reply({frame(0x100, {1, 2})}, 8));
    EXPECT_EQ(c->retDataSet(&bus.packet, nullptr, buf.data(), buf.size()),
              (DataSet{{0x100, 1}, {0x101, 2}, {0x102, 0xFFFF}, {0x103, 0xFFFF}}));
}

}  // namespace
