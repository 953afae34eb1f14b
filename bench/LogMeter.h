// What the logging facility did for a piece of work: lines that reached the log file and
// lines a full asynchronous buffer dropped. Waits for the drain thread before and after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "BenchEnv.h"
#include "util/easylogger/inc/elog.h"

namespace logmeter {

inline long long fileSize() {
    struct stat st;
    return stat(benchenv::logFilePath().c_str(), &st) == 0 ? static_cast<long long>(st.st_size)
                                                          : 0;
}

inline long long newlinesFrom(long long offset) {
    std::ifstream in(benchenv::logFilePath(), std::ios::binary);
    in.seekg(offset);
    long long lines = 0;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) lines += chunk[i] == '\n';
    }
    return lines;
}

struct Lines {
    long long written = 0;
    long long dropped = 0;
};

// Runs work once and counts its lines. A rotation in between would hide lines, so the count
// is taken again in that case.
template <typename Work>
Lines count(Work work) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        elog_flush();
        const long long before = fileSize();
        const uint32_t droppedBefore = elog_get_dropped();
        work();
        elog_flush();
        const long long after = fileSize();
        if (after < before) continue;
        const uint32_t dropped = elog_get_dropped() - droppedBefore;
        return Lines{newlinesFrom(before), static_cast<long long>(dropped)};
    }
    return Lines{};
}

}  // namespace logmeter
