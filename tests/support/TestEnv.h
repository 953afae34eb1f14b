// Test-only settings of the logging facility, applied before logging is set up.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/easylogger/port/elog_port_config.h"

namespace testenv {

// Private key for the file semaphore of a test process: the tests run in an IPC namespace
// of their own, and a key apart from the production one keeps it so even if they do not.
constexpr int kTestSemKey = 0x7e570001;

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// The logging stops after this runs at the process end (its shutdown is a static object's
// destructor), so its thread may still open the log file, and create it again, between the
// removal of the file and that of the folder, which then stays behind: remove until the folder
// is gone. Once it is, the file can no longer be created; later lines are lost, as at the end
// of any test process.
inline void removeDirectory(const char* dir) {
    for (int tries = 0; tries < 100; ++tries) {
        if (nftw(dir, removeEntry, 8, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT) return;
    }
}

// One directory per test process, removed when the process ends.
inline const std::string& logDirectory() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/can_tulk_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made) {
            static char removeAtExit[sizeof tmpl];
            std::memcpy(removeAtExit, made, sizeof tmpl);
            std::atexit([] { removeDirectory(removeAtExit); });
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
