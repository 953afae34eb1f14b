/*
 * Runs the simulated stations against a bus and prints what happens to them. Each step takes at
 * most one frame, hands the stations the GPIO level and then the frame, and sends their answers
 * back. Events arrive through a listener that runs inside those calls, so an event's line is
 * printed before the matching reply is sent.
 */
#include "StationService.h"

namespace tools {

namespace {

// The mask limits the text to six characters and the terminator, which fit the buffer: 21 becomes
// "0x0015".
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
    return b;
}

}  // namespace

std::string eventLine(const StationEvent& e, const std::string& gpioPath) {
    const std::string station = "station " + std::to_string(e.station);
    switch (e.kind) {
        case StationEvent::Pulse:
            return "pulse " + std::to_string(e.count) + ": GPIO " + gpioPath +
                   " went 0 then 1, every station waits for its address";
        case StationEvent::Allocation:
            if (e.answeredAs != e.station)
                return "allocation: " + station + " answered as station " + std::to_string(e.answeredAs) +
                       " (wrong-station fault)";
            return "allocation: " + station + " answered";
        case StationEvent::Write:
            return "write: " + station + " register " + hex4(e.reg) + " value " + std::to_string(e.value);
    }
    return std::string();
}

std::vector<std::string> summaryLines(const Stations& stations) {
    const SimCounters& c = stations.counters();
    std::vector<std::string> lines;
    lines.push_back("summary: " + std::to_string(c.pulsesSeen) + " pulses, " +
                    std::to_string(c.allocationReplies) + " allocation replies, " +
                    std::to_string(c.readReplies) + " read replies, " + std::to_string(c.writesApplied) +
                    " writes applied, " + std::to_string(c.ignored) + " frames ignored; faults: " +
                    std::to_string(c.dropped) + " dropped, " + std::to_string(c.truncated) +
                    " truncated, " + std::to_string(c.wrongStation) + " wrong station, " +
                    std::to_string(c.noiseFrames) + " noise frames");
    // The maps are ordered, so stations and addresses are listed in ascending order.
    for (const auto& s : stations.registers()) {
        std::string line = "registers: station " + std::to_string(s.first);
        for (const auto& r : s.second) line += " " + hex4(r.first) + "=" + std::to_string(r.second);
        lines.push_back(line);
    }
    return lines;
}

StationService::StationService(Stations& stations, Bus& bus, const std::string& gpioPath,
                               std::FILE* out)
    : m_stations(stations), m_bus(bus), m_gpioPath(gpioPath), m_out(out) {
    // The listener keeps this object's address and stays registered, so the stations must not be
    // given frames or levels after the service is destroyed.
    m_stations.onEvent([this](const StationEvent& e) { print(eventLine(e, m_gpioPath)); });
}

void StationService::print(const std::string& line) {
    std::fprintf(m_out, "%s\n", line.c_str());
    // Without the flush, lines written to a pipe or file would sit in the buffer instead of
    // appearing as they happen.
    std::fflush(m_out);
}

void StationService::step(Clock::duration wait) {
    CanFrame frame;
    const bool got = m_bus.receive(frame, Clock::now() + wait);
    // Runs after a time-out too, so the line is still sampled while the bus is silent.
    m_stations.gpioLevel(readGpioLevel(m_gpioPath));
    if (!got) return;
    m_replies.clear();
    m_stations.frame(frame, m_replies);
    for (const CanFrame& r : m_replies) {
        if (!m_bus.send(r)) {
            // Only the first failure is printed; later ones are just counted, and the remaining
            // replies are still tried.
            if (m_sendErrors++ == 0) print("error: " + m_bus.lastError());
        }
    }
}

}  // namespace tools
