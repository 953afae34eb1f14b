// Host threads read item values while the polling thread stores new ones: a reader that
// holds Item::mutex, as the host does, must always see the fields of one update together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "interface/HostModel.h"
#include "service/impl/ProtocolImpl.h"
#include "tests/support/Fixture.h"
#include "tests/support/LogCapture.h"

namespace {

struct Snapshot {
    std::string value, lastValue, updateTime;
    int32_t updateTimeMs, updateInterval;
};

Snapshot readLocked(Item& item) {
    pthread_mutex_lock(&item.mutex);
    Snapshot s{item.value, item.lastValue, item.updateTime, item.updateTimeMs,
               item.updateInterval};
    pthread_mutex_unlock(&item.mutex);
    return s;
}

// The writer stores 1, 2, 3, ... with an identity range, so every consistent snapshot
// shows value k.0000 with lastValue (k-1).0000, and a time text of the fixed form.
TEST(ItemReaders, NeverSeeATornUpdate) {
    Item item;
    item.rawMin = 0;
    item.rawMax = 1;
    item.engMin = 0;
    item.engMax = 1;
    item.params["数据类型"] = "I";
    item.setValue("0");

    constexpr int kUpdates = 20000;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            long lastSeen = 0;
            while (!done.load(std::memory_order_acquire)) {
                const Snapshot s = readLocked(item);
                reads.fetch_add(1, std::memory_order_relaxed);
                char* end = nullptr;
                const long k = std::strtol(s.value.c_str(), &end, 10);
                char expectLast[32];
                std::snprintf(expectLast, sizeof expectLast, "%ld.0000", k - 1);
                const bool wellFormed = std::string(end) == ".0000" &&
                                        (k == 0 || s.lastValue == expectLast) &&
                                        s.updateTime.size() >= 23 && s.updateTime[4] == '-' &&
                                        s.updateTime[19] == ',' && k >= lastSeen;
                if (!wellFormed) torn.fetch_add(1, std::memory_order_relaxed);
                lastSeen = k;
            }
        });
    }
    for (int k = 1; k <= kUpdates; ++k) item.setValue(std::to_string(k));
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " locked reads";
    EXPECT_EQ(item.value, std::to_string(kUpdates) + ".0000");
}

// The same with the values coming the way the host delivers them: read replies through
// onResponse (data distribution, conversion, item update) on the polling thread while host
// threads read the item, as the logging thread writes the plug-in's lines.
TEST(ItemReaders, NeverSeeATornUpdateWhileRepliesArrive) {
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    Item& soc = bus.addItem(d1, {{"起始地址", "10"}, {"数据类型", "I"}, {"字节序", "BA"}}, 0, 1, 0, 1);
    bus.packet.items = {&soc};
    LogCapture quiet;  // the plug-in logs every step; keep it off the test's output
    ProtocolImpl* p = static_cast<ProtocolImpl*>(CreateInstance());
    ASSERT_NE(p, nullptr);
    p->m_state = 3;  // allocation done, as after the handshake
    p->m_allocDone = 1;
    uint8_t request[12] = {};
    int32_t len = 0;
    ASSERT_EQ(p->onRead(&d1, &bus.packet, &soc, request, len), 0);  // builds the item index
    ASSERT_EQ(len, 6);

    constexpr int kReplies = 3000;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            long lastSeen = 0;
            while (!done.load(std::memory_order_acquire)) {
                const Snapshot s = readLocked(soc);
                reads.fetch_add(1, std::memory_order_relaxed);
                if (s.value.empty()) continue;
                char* end = nullptr;
                const long k = std::strtol(s.value.c_str(), &end, 10);
                char expectLast[32];
                std::snprintf(expectLast, sizeof expectLast, "%ld.0000", k - 1);
                if (std::string(end) != ".0000" || (k > 1 && s.lastValue != expectLast) ||
                    k < lastSeen)
                    torn.fetch_add(1, std::memory_order_relaxed);
                lastSeen = k;
            }
        });
    }
    // Reply frame: identifier of register 0x10 of station 1 (0x000B0010), one register.
    for (int k = 1; k <= kReplies; ++k) {
        uint8_t reply[6] = {0x00, 0x0B, 0x00, 0x10, static_cast<uint8_t>(k >> 8),
                            static_cast<uint8_t>(k)};
        d1.commState = 2;
        int result = 0;
        p->onResponse(&d1, &bus.packet, &soc, reply, 6, result);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    p->release();

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " locked reads";
    EXPECT_EQ(soc.value, std::to_string(kReplies) + ".0000");
}

}  // namespace
