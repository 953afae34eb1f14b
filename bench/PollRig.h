// One channel as a host configures it, and the host's side of one read poll after station
// address allocation: onRead, isResponseOK after every reply frame that arrives, onResponse.
//
// The channel holds N points on devices of at most 64 points each (stations 1, 2, ...). The
// polled packet asks station 1 for R registers starting at address 0; its points carry data
// type "I", byte order "BA". When station 1 has fewer points than R, they are spread over
// the range so that it still spans R registers (16 points over 64 registers sit at 0, 4, 8,
// ..., 63).
//
// Reply frame j (12-byte slot) of the poll:
//
//   byte  0..3                          4..11
//         (0x30000 | 1 << 19) + 4j      four registers, high byte first
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnv.h"
#include "service/impl/ProtocolImpl.h"
#include "tests/support/Fixture.h"

class PollRig {
public:
    static constexpr int kPointsPerDevice = 64;
    static constexpr uint32_t kReadCode = 0x30000;
    static constexpr int kStationShift = 19;
    static constexpr int kSlot = 12;

    PollRig(int registers, int points)
        : registers_(registers), frames_((registers + 3) / 4), reply_(frames_ * kSlot, 0) {
        const int devices = (points + kPointsPerDevice - 1) / kPointsPerDevice;
        for (int d = 0; d < devices; ++d) {
            Device& dev = bus_.addDevice("bms" + std::to_string(d + 1), hex(d + 1));
            const int k = points - d * kPointsPerDevice < kPointsPerDevice
                              ? points - d * kPointsPerDevice
                              : kPointsPerDevice;
            for (int i = 0; i < k; ++i) {
                const int address = k >= registers || k == 1 ? i : i * (registers - 1) / (k - 1);
                Item& it = bus_.addItem(dev, {{"起始地址", hex(address)},
                                              {"数据类型", "I"},
                                              {"字节序", "BA"}});
                if (d == 0 && address < registers) bus_.packet.items.push_back(&it);
            }
        }
        polled_ = &bus_.devices.front();

        const uint32_t base = kReadCode | (1u << kStationShift);
        for (int j = 0; j < frames_; ++j) {
            uint8_t* slot = &reply_[j * kSlot];
            const uint32_t id = base + 4u * static_cast<uint32_t>(j);
            slot[0] = static_cast<uint8_t>(id >> 24);
            slot[1] = static_cast<uint8_t>(id >> 16);
            slot[2] = static_cast<uint8_t>(id >> 8);
            slot[3] = static_cast<uint8_t>(id);
            for (int k = 0; k < 4; ++k) {
                const int value = 0x0100 + 4 * j + k;
                slot[4 + 2 * k] = static_cast<uint8_t>(value >> 8);
                slot[5 + 2 * k] = static_cast<uint8_t>(value);
            }
        }

        component_ = static_cast<ProtocolImpl*>(CreateInstance());
        component_->m_gpioValuePath = benchenv::gpioValuePath();
        // Allocation finished: every onRead from here on is a read poll.
        component_->m_state = 3;
        component_->m_allocDone = 1;
        poll();  // the channel's first read poll builds its item index
    }
    ~PollRig() { component_->release(); }
    PollRig(const PollRig&) = delete;
    PollRig& operator=(const PollRig&) = delete;

    static constexpr int kRequestBits = 100;  // extended frame, 2 data bytes, worst stuffing
    static constexpr int kReplyFrameBits = 160;  // extended frame, 8 data bytes

    // What one poll cost the host's thread: the CPU time of the plug-in's calls only, not of
    // the sleeps that stand for the bus between them.
    struct Cost {
        int result = 0;
        double callerNs = 0;
    };

    // One whole read poll. Paced, the calls come as the frames would at 500 kbit/s (2 us a
    // bit): the request goes out after onRead, and each reply frame arrives one frame time
    // after the one before.
    Cost poll(bool paced = false) {
        Cost cost;
        Item* first = bus_.packet.items.front();
        int32_t len = 0;
        cost.callerNs += timed([&] {
            component_->onRead(polled_, &bus_.packet, first, request_, len);
        });
        if (paced) busTime(kRequestBits);
        int32_t received = 0;
        for (int j = 1; j <= frames_; ++j) {
            if (paced) busTime(kReplyFrameBits);
            received = j * kSlot;
            int complete = 1;
            cost.callerNs += timed([&] {
                complete = component_->isResponseOK(polled_, &bus_.packet, first, reply_.data(),
                                                    received);
            });
            if (complete == 0) break;
        }
        int result = 0;
        cost.callerNs += timed([&] {
            cost.result = component_->onResponse(polled_, &bus_.packet, first, reply_.data(),
                                                 received, result);
        });
        return cost;
    }

    static double threadCpuNs() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    }

    // Reading the thread's CPU clock is a system call; what an empty interval measures is
    // taken off every timed call (the least of many tries, as the clock's own cost).
    static double clockCostNs() {
        static const double cost = [] {
            double least = 1e12;
            for (int i = 0; i < 2000; ++i) {
                const double t0 = threadCpuNs();
                const double t1 = threadCpuNs();
                if (t1 - t0 < least) least = t1 - t0;
            }
            return least;
        }();
        return cost;
    }

    // Bus time of one poll in bits, worst-case stuffing: the request is an extended frame with
    // 2 data bytes (100 bits), every reply frame one with 8 (160 bits).
    int busBits() const { return kRequestBits + kReplyFrameBits * frames_; }

    ProtocolImpl& component() { return *component_; }
    Device& polledDevice() { return *polled_; }
    TestBus& bus() { return bus_; }
    int registers() const { return registers_; }

private:
    template <typename Call>
    static double timed(Call call) {
        const double t0 = threadCpuNs();
        call();
        const double spent = threadCpuNs() - t0 - clockCostNs();
        return spent > 0 ? spent : 0;
    }

    static void busTime(int bits) {
        std::this_thread::sleep_for(std::chrono::microseconds(2 * bits));
    }

    static std::string hex(int v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return text;
    }

    TestBus bus_;
    int registers_;
    int frames_;
    std::vector<uint8_t> reply_;
    uint8_t request_[kSlot] = {};
    Device* polled_ = nullptr;
    ProtocolImpl* component_ = nullptr;
};
