// The stations of Stations.h on a bus of their own (can_tulk_stations): frames from the bus
// go to the stations and their answers back onto it, and the GPIO line is read through its
// value file as a station wired to it would see it. Every event becomes one line of text:
//
//   listening: vcan0, stations 1 2, GPIO /sys/class/gpio/gpio436/value
//   pulse 1: GPIO /sys/class/gpio/gpio436/value went 0 then 1, every station waits for its address
//   allocation: station 1 answered
//   allocation: station 1 answered as station 2 (wrong-station fault)
//   write: station 1 register 0x0015 value 600
//
// and the end of the run gives a summary and each station's registers:
//
//   summary: 1 pulses, 2 allocation replies, 57 read replies, 1 writes applied, 3 frames ignored; faults: 0 dropped, 0 truncated, 0 wrong station, 0 noise frames
//   registers: station 1 0x0010=523 0x0011=3305 0x0012=-125 ...
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Bus.h"
#include "Stations.h"

namespace tools {

std::string eventLine(const StationEvent& event, const std::string& gpioPath);
std::vector<std::string> summaryLines(const Stations& stations);

class StationService {
public:
    // Lines go to `out` as they happen.
    StationService(Stations& stations, Bus& bus, const std::string& gpioPath, std::FILE* out);

    // Waits up to `wait` for one frame, reads the GPIO line, then answers the frame. The line
    // is read after the frame arrived: the plug-in ends its pulse and sends the first
    // allocation frame in one poll, so the frame must find the pulse already seen.
    void step(Clock::duration wait);
    long sendErrors() const { return m_sendErrors; }

private:
    void print(const std::string& line);

    Stations& m_stations;
    Bus& m_bus;
    std::string m_gpioPath;
    std::FILE* m_out;
    std::vector<CanFrame> m_replies;
    long m_sendErrors = 0;
};

}  // namespace tools
