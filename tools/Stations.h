// Simulated battery-management stations: the behaviour of the nodes on the bus, whatever
// carries their frames (SimBus in process, can_tulk_stations on a SocketCAN interface).
//
// Each station of the configuration is one node with the register map from its
// "registers". It behaves as the plug-in expects real stations to:
//
// - Address allocation. The stations watch GPIO line 436; a pulse ("0", then "1") makes them
//   all unallocated. Afterwards an allocation frame on 0x7F0 naming station k
//   (data byte 0 = k) is answered by station k once every lower-numbered station has been
//   allocated, so they come up in the order the plug-in asks:
//
//     request  7F0#0k02000000000000       reply  7F0#000000kk00000000
//                                                         ^^ data byte 3 = the station's number
//
// - Register reads. A 6-byte frame with frame function code 3 (identifier bits 16-18),
//   station in bits 19-30 and the first register in bits 0-15, data = register count, is
//   answered with frames of up to four registers, high byte first. Each frame's identifier
//   addresses its first register and travels as an extended frame, so the plug-in sees
//   bit 31 set:
//
//     request  000B0010#0006              reply  000B0010#020B00640000FFFF  (0x10..0x13)
//                                                000B0014#0C0C0001            (0x14..0x15)
//
// - Register writes. A 6-byte frame with frame function code 6 sets the addressed register
//   to its two data bytes (high byte first); nothing is sent back.
//
// A register that moves ("ramp" or "noise" in the configuration) takes its next value after
// every read of its station, so successive polls show it changing.
//
// Faults are drawn from one seeded generator, so a run with the same seed and options is
// the same run: a dropped reply (time-out), a truncated reply (its last register missing:
// a short reply), a reply naming the wrong station, an unrelated frame ahead of a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "CanFrame.h"
#include "Config.h"
#include "Gpio.h"

namespace tools {

struct SimFaults {
    double dropRate = 0;      // whole reply lost
    double truncateRate = 0;  // last register of the reply missing
    double wrongStation = 0;  // allocation reply carries another station's number
    double noise = 0;         // an unrelated frame arrives before the reply
    uint32_t seed = 1;
};

struct SimCounters {
    int allocationReplies = 0;
    int readReplies = 0;
    int writesApplied = 0;
    int pulsesSeen = 0;
    int dropped = 0;
    int truncated = 0;
    int wrongStation = 0;
    int noiseFrames = 0;
    int ignored = 0;  // frames no station answers (unknown station, not allocated yet...)
};

// Something a person watching the stations wants to know about, as it happens.
struct StationEvent {
    enum Kind { Pulse, Allocation, Write } kind;
    int station = 0;       // Allocation: the station asked; Write: the station written
    int answeredAs = 0;    // Allocation: the number in the reply (another one on a fault)
    uint16_t reg = 0;      // Write
    int32_t value = 0;     // Write
    int count = 0;         // Pulse: pulses seen so far
};

class Stations {
public:
    Stations(const HostConfig& config, const SimFaults& faults);

    // One frame from the bus; appends what the stations send back, in order (nothing when
    // no station answers, the reply was lost, or the frame was a write).
    void frame(const CanFrame& frame, std::vector<CanFrame>& replies);
    // The level of the GPIO line the stations are wired to, each time it is read.
    void gpioLevel(char level);
    // Called for every event, on the thread that hands in frames and levels.
    void onEvent(std::function<void(const StationEvent&)> listener) { m_listener = std::move(listener); }

    // Current register values by station number, for the summary and the tests.
    std::map<int, std::map<uint16_t, int32_t>> registers() const;
    int32_t registerValue(int station, uint16_t address) const;
    bool allocated(int station) const;
    std::vector<int> numbers() const;
    const SimCounters& counters() const { return m_counters; }

    static constexpr int kMaxRegisters = 128;  // longest read a station answers

private:
    struct Station {
        int number = 0;
        bool allocated = false;
        std::map<uint16_t, RegisterSpec> spec;
        std::map<uint16_t, int32_t> values;
    };

    void allocationFrame(const CanFrame& frame, std::vector<CanFrame>& replies);
    void readFrame(int station, uint16_t first, int count, uint32_t id, std::vector<CanFrame>& replies);
    void writeFrame(int station, uint16_t address, int32_t value);
    void advance(Station& s);
    void reply(std::vector<CanFrame> frames, std::vector<CanFrame>& replies);
    bool chance(double rate);
    Station* find(int number);
    void tell(const StationEvent& event);

    std::map<int, Station> m_stations;
    SimFaults m_faults;
    SimCounters m_counters;
    std::mt19937 m_rng;
    PulseDetector m_gpio;
    std::function<void(const StationEvent&)> m_listener;
};

}  // namespace tools
