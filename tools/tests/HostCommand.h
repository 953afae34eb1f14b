// How the tests start can_tulk_host (and can_tulk_stations): directly in a native build,
// through qemu-arm in the cross build. Under qemu-arm the host runs with --no-sandbox: qemu
// is itself threaded, and the kernel refuses a new user namespace to a threaded process. The
// test programs run inside tests/isolate all the same, so the "real" paths the host then
// uses are private ones.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tools_test {

// CAN_TULK_EMULATOR: the emulator command, words separated by spaces; empty natively.
inline std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::istringstream in(CAN_TULK_EMULATOR);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

inline bool emulated() { return !emulator().empty(); }

// The words that start `program`, then the options it needs here.
inline std::vector<std::string> programCommand(const std::string& program, bool host) {
    std::vector<std::string> words = emulator();
    words.push_back(program);
    if (host && emulated()) words.push_back("--no-sandbox");
    return words;
}

// The same as one shell command line, each word in single quotes.
inline std::string shellCommand(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "'" : " '") + w + "'";
    return line;
}

}  // namespace tools_test
