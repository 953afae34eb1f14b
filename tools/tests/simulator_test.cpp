/*
 * Drives a simulated CAN bus with two stations, built from a JSON configuration, and checks the
 * frames it gives back. The path is the same throughout: a pulse on the GPIO opens allocation, the
 * stations are allocated in order by frames on 0x7F0, and then they answer register reads and take
 * register writes. Helpers build the request frames, and drain() collects the replies after each
 * send. Faults are handed over when a bus is made, and each test makes its own buses, so no state
 * passes from one test to another.
 */
#include <gtest/gtest.h>

#include "TestFrames.h"
#include "tools/Config.h"
#include "tools/SimBus.h"

using namespace tools;

namespace {

// Register names are hexadecimal: "10" is what a read of 0x10 returns. Station 1 has fixed
// registers, a ramp at 0x20 and a noisy one at 0x21, while station 2 has none and serves for
// allocation. 523 is 0x020B and -1 is 0xFFFF in the replies.
HostConfig twoStations() {
    HostConfig c;
    std::string error;
    const bool ok = parseConfig(R"({"channels": [{"id": "6e4eb430-8ba5-4142-84b1-d1bef9795b01", "devices": [
        {"name": "a", "params": {"站地址": "1"}, "items": [],
         "registers": {"10": 523, "11": -1, "12": 3, "13": 4, "14": 5,
                       "20": {"value": 9, "ramp": 1, "min": 8, "max": 10},
                       "21": {"value": 100, "noise": 2}}},
        {"name": "b", "params": {"站地址": "2"}, "items": []}]}]})",
                                "t.json", c, error);
    EXPECT_TRUE(ok) << error;
    return c;
}


CanFrame allocation(int station) { return frame(0x7F0, false, {uint8_t(station), 2, 0, 0, 0, 0, 0, 0}); }
// For station 1 and register 0x10 the identifier is 0x30000 | 0x80000, plus 0x10, which is
// 0xB0010. The count goes into two data bytes, high byte first.
CanFrame read(int station, int first, int count) {
    return frame((0x30000u | uint32_t(station) << 19) + uint32_t(first), true,
                 {uint8_t(count >> 8), uint8_t(count)});
}

// Passes the present time to receive() and stops at its first false, so the tests rely on replies
// being ready as soon as send() returns.
std::vector<CanFrame> drain(SimBus& bus) {
    std::vector<CanFrame> out;
    CanFrame f;
    while (bus.receive(f, Clock::now())) out.push_back(f);
    return out;
}

// The level has to go to 0 and then to 1; a 1 alone does not open allocation.
void pulse(SimBus& bus) {
    bus.gpioLevel('0');
    bus.gpioLevel('1');
}

// Station 1 must come first, since station 2 does not answer before it. The final drain removes
// the allocation replies, so a test's next drain holds just its own.
void allocateBoth(SimBus& bus) {
    pulse(bus);
    bus.send(allocation(1));
    bus.send(allocation(2));
    drain(bus);
}

}  // namespace

TEST(Simulator, StationsAnswerAllocationOnlyAfterThePulseAndInOrder) {
    SimBus bus(twoStations(), SimFaults());
    bus.send(allocation(1));
    EXPECT_TRUE(drain(bus).empty()) << "no pulse seen yet";
    bus.gpioLevel('1');
    bus.send(allocation(1));
    EXPECT_TRUE(drain(bus).empty()) << "a 1 without a 0 before it is no pulse";

    pulse(bus);
    bus.send(allocation(2));
    EXPECT_TRUE(drain(bus).empty()) << "station 2 waits for station 1";
    bus.send(allocation(1));
    auto r = drain(bus);
    ASSERT_EQ(r.size(), 1u);
    // The reply uses the request's identifier, with the station number in the fourth data byte.
    EXPECT_EQ(r[0], frame(0x7F0, false, {0, 0, 0, 1, 0, 0, 0, 0}));
    bus.send(allocation(2));
    r = drain(bus);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data[3], 2);
    EXPECT_TRUE(bus.stations().allocated(1) && bus.stations().allocated(2));

    // A new pulse starts allocation over on every station.
    pulse(bus);
    EXPECT_FALSE(bus.stations().allocated(1) || bus.stations().allocated(2));
    bus.send(read(1, 0x10, 1));
    EXPECT_TRUE(drain(bus).empty()) << "an unallocated station does not answer reads";
}

TEST(Simulator, ReadRepliesCarryFourRegistersPerExtendedFrame) {
    SimBus bus(twoStations(), SimFaults());
    allocateBoth(bus);
    struct Case {
        int first, count;
        std::vector<CanFrame> reply;
    } cases[] = {
        {0x10, 1, {frame(0xB0010, true, {0x02, 0x0B})}},
        {0x10, 4, {frame(0xB0010, true, {0x02, 0x0B, 0xFF, 0xFF, 0, 3, 0, 4})}},
        {0x10, 6, {frame(0xB0010, true, {0x02, 0x0B, 0xFF, 0xFF, 0, 3, 0, 4}),
                   frame(0xB0014, true, {0, 5, 0, 0})}},  // 0x15 is not mapped: reads 0
    };
    // A reply frame's identifier is that of its first register, so the second frame of a
    // six-register read is 0xB0010 + 4 = 0xB0014.
    for (const auto& c : cases) {
        bus.send(read(1, c.first, c.count));
        EXPECT_EQ(drain(bus), c.reply) << "count " << c.count;
    }
    bus.send(read(3, 0x10, 1));
    EXPECT_TRUE(drain(bus).empty()) << "no station 3";
    bus.send(read(1, 0x10, 0));
    EXPECT_TRUE(drain(bus).empty()) << "nothing to read";
}

TEST(Simulator, WriteFrameSetsTheRegister) {
    SimBus bus(twoStations(), SimFaults());
    allocateBoth(bus);
    // ("功能码" 60000 + 0x12) | 1 << 19, value 600
    bus.send(frame(0xE0012, true, {0x02, 0x58}));
    EXPECT_TRUE(drain(bus).empty()) << "writes get no reply";
    EXPECT_EQ(bus.stations().registerValue(1, 0x12), 600);
    bus.send(read(1, 0x12, 1));
    // The reply has the read identifier 0xB0012, not the 0xE0012 of the write.
    EXPECT_EQ(drain(bus), std::vector<CanFrame>{frame(0xB0012, true, {0x02, 0x58})});
}

TEST(Simulator, MovingRegistersChangeAfterEveryRead) {
    SimBus bus(twoStations(), SimFaults());
    allocateBoth(bus);
    std::vector<int32_t> ramp;
    for (int i = 0; i < 4; ++i) {
        ramp.push_back(bus.stations().registerValue(1, 0x20));
        // Reads register 0x10, yet 0x20 and 0x21 move: a read moves registers it did not ask for.
        // registerValue() itself moves nothing.
        bus.send(read(1, 0x10, 1));
        drain(bus);
        const int32_t noisy = bus.stations().registerValue(1, 0x21);
        EXPECT_GE(noisy, 98);
        EXPECT_LE(noisy, 102);
    }
    EXPECT_EQ(ramp, (std::vector<int32_t>{9, 10, 8, 9}));  // wraps from max to min
}

TEST(Simulator, FaultsAreSeededAndHaveTheirEffect) {
    SimFaults drop;
    // A rate of 1 makes the fault certain, so these checks do not depend on the seed.
    drop.dropRate = 1;
    SimBus dropped(twoStations(), drop);
    pulse(dropped);
    dropped.send(allocation(1));
    EXPECT_TRUE(drain(dropped).empty());
    EXPECT_EQ(dropped.stations().counters().dropped, 1);

    SimFaults cut;
    cut.truncateRate = 1;
    SimBus truncated(twoStations(), cut);
    allocateBoth(truncated);
    // Without its only register the second frame is not sent at all, so one frame is left.
    truncated.send(read(1, 0x10, 5));  // 4 + 1 registers: the lone last register goes
    EXPECT_EQ(drain(truncated).size(), 1u);
    truncated.send(read(1, 0x10, 3));
    auto r = drain(truncated);
    ASSERT_EQ(r.size(), 1u);
    // Three registers would take 6 bytes; without the last one 4 remain.
    EXPECT_EQ(r[0].len, 4);

    SimFaults wrong;
    wrong.wrongStation = 1;
    SimBus liar(twoStations(), wrong);
    pulse(liar);
    liar.send(allocation(1));
    r = drain(liar);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data[3], 2);
    // The reply names station 2, and station 1 does not count itself as allocated.
    EXPECT_FALSE(liar.stations().allocated(1));

    SimFaults noisy;
    noisy.noise = 1;
    SimBus chatter(twoStations(), noisy);
    pulse(chatter);
    chatter.send(allocation(1));
    r = drain(chatter);
    // The noise frame, on another identifier, comes before the real reply.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].id, 0x7F0u);
    EXPECT_EQ(r[1].data[3], 1);

    // Same seed, same run.
    auto runOf = [](uint32_t seed) {
        SimFaults f;
        f.dropRate = 0.5;
        f.seed = seed;
        SimBus bus(twoStations(), f);
        std::string answered;
        for (int i = 0; i < 32; ++i) {
            // The new pulse undoes the previous round's allocation, so a missing reply, written as
            // '-', can come only from a drop.
            pulse(bus);
            bus.send(allocation(1));
            answered += drain(bus).empty() ? '-' : '+';
        }
        return answered;
    };
    EXPECT_EQ(runOf(7), runOf(7));
    EXPECT_NE(runOf(7), runOf(8));
}
