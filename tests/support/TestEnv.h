// Test-only settings of the logging facility, applied before logging is set up.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "elog_port_config.h"

namespace testenv {

// Private key for the file semaphore of a test process: the tests run in an IPC namespace
// of their own, and a key apart from the production one keeps it so even if they do not.
constexpr int kTestSemKey = 0x7e570001;

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// One directory per test process, removed when the process ends (the logging thread may
// still write into it then; it writes into unlinked files at worst).
inline const std::string& logDirectory() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/can_tulk_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made) {
            static char removeAtExit[sizeof tmpl];
            std::memcpy(removeAtExit, made, sizeof tmpl);
            std::atexit([] { nftw(removeAtExit, removeEntry, 8, FTW_DEPTH | FTW_PHYS); });
        }
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

inline const std::string& logFilePath() {
    static std::string path = logDirectory() + "/can_tulk_test.out";
    return path;
}

inline void useTemporaryLogFile() {
    ElogPortConfig& config = elog_port_config();
    config.filePath = logFilePath().c_str();
    config.semKey = kTestSemKey;
}

}  // namespace testenv
