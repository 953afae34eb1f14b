// A host may change a point's or a station's parameters between two polls. The reply path
// reads them afresh at every poll (nothing parsed is kept from one call to the next), so the
// next poll's request, length check and conversion follow the change; only the item index is
// a snapshot of the channel's first read poll.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReplyBytes.h"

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

// Between two polls the host changes one thing: a point's parameters, its ranges or its
// value, the packet's points, a station's address or the time zone. The second poll's
// request, length check, values and time texts are what reading everything afresh gives:
// nothing the reply path keeps from one call to the next stands in for what the host holds
// now (only the item index is the channel's first snapshot, as always).
namespace {

// Registers as the stations hold them at the second poll; the first poll reads 0x0102 and
// 0x8001 from 0x10 and 0x11.
uint16_t registerAt(uint32_t address) {
    switch (address) {
        case 0x10: return 0x0203;  // 515, 770 with its bytes exchanged
        case 0x11: return 0x0004;
        case 0x12: return 0x0005;
        case 0x13: return 0x0006;
        default: return 0;
    }
}

// A station's whole answer to a read request: its registers, four to a frame, each frame
// under the request's identifier plus its first register.
Bytes answer(const Bytes& request) {
    const uint32_t id = static_cast<uint32_t>(request[0]) << 24 | request[1] << 16 |
                        request[2] << 8 | request[3];
    const uint32_t count = static_cast<uint32_t>(request[4] << 8 | request[5]);
    std::vector<Bytes> frames;
    for (uint32_t k = 0; k < count; k += 4) {
        std::vector<uint16_t> regs;
        for (uint32_t i = k; i < count && i < k + 4; ++i)
            regs.push_back(registerAt((id & 0xFFFF) + i));
        frames.push_back(frame(id + k, regs));
    }
    // Whole slots but the last, which ends after its registers.
    const uint32_t last = count - 4 * static_cast<uint32_t>(frames.size() - 1);
    return reply(frames, 12 * static_cast<int>(frames.size() - 1) + 4 + 2 * static_cast<int>(last));
}

// "YYYY-MM-DD HH:MM:SS" of a second in the time zone in force.
// The second of the clock the update reads: time() follows the kernel's tick and can still
// give the second before for a few milliseconds after gettimeofday has passed into the next.
time_t wallSecond() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

std::string localSecond(time_t t) {
    struct tm local = {};
    localtime_r(&t, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

struct Host {
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    Item& a = bus.addItem(d1, {{"起始地址", "10"}, {"数据类型", "I"}, {"字节序", "BA"}});
    Item& b = bus.addItem(d1, {{"起始地址", "11"}, {"数据类型", "I"}, {"字节序", "BA"}});
    Item& c = bus.addItem(d1, {{"起始地址", "13"}, {"数据类型", "I"}, {"字节序", "BA"}});
    Host() { bus.packet.items = {&a, &b}; }
};

struct Change {
    const char* what;
    void (*change)(Host&);
    Bytes request;         // the second poll's request; empty: none
    int completeAt8;       // isResponseOK for the first 8 bytes of the station's answer
    const char* a;         // the points' values after the second poll
    const char* aLast;
    const char* b;
    const char* cValue;
};

class TimeZone {
public:
    TimeZone() {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_) saved_ = tz;
        set("UTC");
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    static void set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();  // how a host makes a new zone take effect
    }

private:
    bool had_ = false;
    std::string saved_;
};

const Bytes kTwoFrom10 = {0x00, 0x0B, 0x00, 0x10, 0x00, 0x02};

const Change kChanges[] = {
    {"nothing", [](Host&) {}, kTwoFrom10, 0, "515.0000", "258.0000", "4.0000", ""},
    {"a's byte order", [](Host& h) { h.a.params["字节序"] = "AB"; }, kTwoFrom10, 0, "770.0000",
     "258.0000", "4.0000", ""},
    {"b's data type and bit address",
     [](Host& h) {
         h.b.params["数据类型"] = "B";
         h.b.params["位地址"] = "2.1";  // bit 2 of the low byte 0x04
     },
     kTwoFrom10, 0, "515.0000", "258.0000", "1.0000", ""},
    {"b's data type without bit address", [](Host& h) { h.b.params["数据类型"] = "B"; },
     kTwoFrom10, 0, "515.0000", "258.0000", "-32767.0000", ""},
    {"a's data type to one without values", [](Host& h) { h.a.params["数据类型"] = "F"; },
     kTwoFrom10, 0, "258.0000", "", "4.0000", ""},
    {"a's ranges",
     [](Host& h) {
         h.a.rawMax = 1000;
         h.a.engMax = 100;
     },
     kTwoFrom10, 0, "51.5000", "258.0000", "4.0000", ""},
    {"a's raw range to nothing", [](Host& h) { h.a.rawMax = h.a.rawMin; }, kTwoFrom10, 0,
     "258.0000", "258.0000", "4.0000", ""},
    {"a's value", [](Host& h) { h.a.value = "7.0000"; }, kTwoFrom10, 0, "515.0000", "7.0000",
     "4.0000", ""},
    {"a's write function code", [](Host& h) { h.a.params["写功能码"] = "60000"; }, kTwoFrom10, 0,
     "258.0000", "", "4.0000", ""},
    {"a's start address", [](Host& h) { h.a.params["起始地址"] = "12"; },
     {0x00, 0x0B, 0x00, 0x11, 0x00, 0x02}, 0, "258.0000", "", "4.0000", ""},
    {"the station's address", [](Host& h) { h.d1.params["站地址"] = "2"; },
     {0x00, 0x13, 0x00, 0x10, 0x00, 0x02}, 0, "258.0000", "", "-32767.0000", ""},
    {"the packet's function code", [](Host& h) { h.a.params["功能码"] = "50000"; }, {}, -1,
     "258.0000", "", "-32767.0000", ""},
    {"a point out of the packet", [](Host& h) { h.bus.packet.items = {&h.a}; },
     {0x00, 0x0B, 0x00, 0x10, 0x00, 0x01}, 0, "515.0000", "258.0000", "-32767.0000", ""},
    {"a point into the packet", [](Host& h) { h.bus.packet.items.push_back(&h.c); },
     {0x00, 0x0B, 0x00, 0x10, 0x00, 0x04}, 1, "515.0000", "258.0000", "4.0000", "6.0000"},
    {"the time zone", [](Host&) { TimeZone::set("UTC-5"); }, kTwoFrom10, 0, "515.0000",
     "258.0000", "4.0000", ""},
};

TEST(FreshAfterChange, EveryChangeBetweenPollsShowsInTheNextOne) {
    LogCapture quiet;
    for (const Change& k : kChanges) {
        SCOPED_TRACE(k.what);
        TimeZone zone;
        Host h;
        Component c;
        c->m_state = 3;  // allocation finished
        c->m_allocDone = 1;
        uint8_t frame[12] = {};
        int32_t len = 0;
        int result = 0;
        // The first poll builds the index and stores 258 and -32767.
        ASSERT_EQ(c->onRead(&h.d1, &h.bus.packet, &h.a, frame, len), 0);
        GuardedBytes first(::reply({::frame(kReg10, {0x0102, 0x8001})}, 8));
        ASSERT_EQ(c->isResponseOK(&h.d1, &h.bus.packet, &h.a, first.data(), first.size()), 0);
        c->onResponse(&h.d1, &h.bus.packet, &h.a, first.data(), first.size(), result);
        ASSERT_EQ(h.a.value, "258.0000");
        const std::string aTime = h.a.updateTime, bTime = h.b.updateTime;

        k.change(h);
        const time_t before = wallSecond();
        len = 0;
        c->onRead(&h.d1, &h.bus.packet, &h.a, frame, len);
        const Bytes request(frame, frame + len);
        EXPECT_EQ(request, k.request);
        int completeAt8 = -1;
        if (!request.empty()) {
            const Bytes whole = answer(request);
            const size_t partLen = std::min<size_t>(8, whole.size());
            GuardedBytes part(Bytes(whole.begin(), whole.begin() + static_cast<long>(partLen)));
            completeAt8 = c->isResponseOK(&h.d1, &h.bus.packet, &h.a, part.data(), part.size());
            GuardedBytes bytes(whole);
            EXPECT_EQ(c->isResponseOK(&h.d1, &h.bus.packet, &h.a, bytes.data(), bytes.size()), 0);
            c->onResponse(&h.d1, &h.bus.packet, &h.a, bytes.data(), bytes.size(), result);
        }
        const time_t after = wallSecond();
        EXPECT_EQ(completeAt8, k.completeAt8);
        EXPECT_EQ(h.a.value, k.a);
        EXPECT_EQ(h.a.lastValue, k.aLast);
        EXPECT_EQ(h.b.value, k.b);
        EXPECT_EQ(h.c.value, k.cValue);

        // A point the poll stored into shows the local time of the poll, in the zone in force
        // now; one it did not store into keeps its time text.
        for (const auto& point : {std::make_pair(&h.a, aTime), std::make_pair(&h.b, bTime)}) {
            const std::string& now = point.first->updateTime;
            if (now == point.second) continue;
            const std::string second = now.substr(0, 19);
            EXPECT_TRUE(second == localSecond(before) || second == localSecond(after))
                << now << " against " << localSecond(before);
        }
    }
}

}  // namespace
