// The command line of can_tulk_host (CLI11); --help prints what parseOptions() knows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "StandardStreams.h"
#include "Stations.h"

namespace tools {

// What the host does with a reply that never completed when the reply time-out passed.
enum class ShortReplies {
    Skip,     // counted as short; onResponse never sees it
    Deliver,  // counted as short, and the frames that did arrive go to onResponse
};

struct Options {
    std::string config;   // kStandardStream: standard input
    std::string library;  // empty: defaultLibrary()
    std::string replay;   // trace to replay instead of simulating; kStandardStream: standard input
    std::string iface;    // SocketCAN interface instead of simulating
    std::string decode;   // trace to decode, without any bus; kStandardStream: standard input
    std::string listen;   // SocketCAN interface to decode as it comes, without sending
    std::string record;   // trace file to write; kStandardStream: standard output
    std::string gpio;     // the real GPIO value file behind the sandbox's; empty: a private one
    std::string out = "can_tulk_host.out";
    long cycles = 0;      // 0: until a signal (or the end of a replayed trace)
    int periodMs = 100;
    int timeoutMs = 50;
    ShortReplies shortReplies = ShortReplies::Skip;
    std::vector<std::pair<std::string, std::string>> writes;
    SimFaults faults;
    bool ignoreTimestamps = false;  // replay as fast as the plug-in allows
    bool json = false;
    bool jsonLines = false;         // one JSON object per point updated, as it comes
    bool sandbox = true;
    bool pluginVersion = false;     // only load the plug-in and show its version

    // A decode of a trace or of a live interface: nothing sent, the plug-in always sandboxed.
    bool decoding() const { return !decode.empty() || !listen.empty(); }
    bool simulated() const { return replay.empty() && iface.empty() && !decoding(); }
};

// Run: `options` holds the command line. Help: `text` is the help. Wrong: `text` says what
// is wrong (exit status 2).
Parsed parseOptions(int argc, char** argv, Options& options, std::string& text);

}  // namespace tools
