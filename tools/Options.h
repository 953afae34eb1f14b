// The command line of can_tulk_host; helpText() is what --help prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SimBus.h"

namespace tools {

struct Options {
    std::string config;
    std::string library;  // empty: libcan_tulk.so beside the executable
    std::string replay;   // trace to replay instead of simulating
    std::string iface;    // SocketCAN interface instead of simulating
    std::string record;   // trace file to write
    std::string out = "can_tulk_host.out";
    long cycles = 0;      // 0: until Ctrl-C (or the end of a replayed trace)
    int periodMs = 100;
    int timeoutMs = 50;
    std::vector<std::pair<std::string, std::string>> writes;
    SimFaults faults;
    bool json = false;
    bool sandbox = true;
    bool help = false;
};

// False with a message for a wrong command line.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);
std::string helpText();

}  // namespace tools
