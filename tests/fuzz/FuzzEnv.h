// Keeps every fuzz target away from the machine's /mnt, /sys and System V IPC space: the log
// file goes to a private temporary directory with a small size limit (so rotation runs too)
// and the semaphore key is a private one. scripts/fuzz also runs the targets through
// tests/isolate, so even the key lives in an IPC namespace of its own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interface/ProtocolI.h"
#include "util/easylogger/port/elog_port_config.h"

namespace fuzzenv {

inline const std::string& privateDir() {
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/can_tulk_fuzz_XXXXXX";
        if (!mkdtemp(&tmpl[0])) std::abort();
        return tmpl;
    }();
    return dir;
}

// Must run before the first CreateInstance of the process.
inline void privateLogging() {
    static const std::string path = privateDir() + "/fuzz.out";
    ElogPortConfig& config = elog_port_config();
    config.filePath = path.c_str();
    config.fileMaxSize = 64 * 1024;
    config.semKey = 0x7e57f022;
}

// The production set-up of the first component (formats, start, banner), with the plug-in's
// console lines sent nowhere so that the fuzzer's own output stays readable.
inline void quietComponentSetUp() {
    privateLogging();
    if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
    CreateInstance()->release();
}

// A GPIO value file the allocation pulse may write.
inline const std::string& gpioValuePath() {
    static std::string path = [] {
        std::string p = privateDir() + "/gpio436-value";
        if (FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f);
        return p;
    }();
    return path;
}

}  // namespace fuzzenv
