// Test-only settings of the logging facility, applied before logging is set up.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "elog_port_config.h"

namespace testenv {

// Private key for the file semaphore of a test process: the tests run in an IPC namespace
// of their own, and a key apart from the production one keeps it so even if they do not.
constexpr int kTestSemKey = 0x7e570001;

inline const std::string& logDirectory() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/can_tulk_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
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
