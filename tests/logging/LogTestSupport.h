// Helpers shared by the logging suites: the component's logging set-up, whole-file reads,
// matching of lines whose time text varies, and forked children for tests that need a
// process of their own.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ProtocolImpl.h"
#include "TestEnv.h"
#include "elog.h"
#include "elog_file.h"
#include "elog_port.h"
#include "elog_port_config.h"

namespace logtest {

// Sets logging up as the first component of a process does. A line logged after elog_init
// but before elog_start must be dropped; the banner tests look for it.
inline void startLogging() {
    static bool started = [] {
        std::setbuf(stdout, nullptr);
        elog_init();
        elog_output(ELOG_LVL_ERROR, "can_tulk", __FILE__, __func__, __LINE__, "before start E");
        elog_output(ELOG_LVL_INFO, "can_tulk", __FILE__, __func__, __LINE__, "before start I");
        CreateInstance()->release();  // runs the set-up: formats and elog_start
        elog_flush();
        return true;
    }();
    (void)started;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const char* const kTimePattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";

inline std::string processText() {
    char text[32];
    std::snprintf(text, sizeof text, "pid:%04d", static_cast<int>(getpid()));
    return std::string(text).substr(0, 9);
}

inline std::string threadText() {
    char text[32];
    std::snprintf(text, sizeof text, "tid:%04ld", static_cast<long>(pthread_self()));
    return std::string(text).substr(0, 9);
}

// Turns an expected line into a regular expression: {T} stands for a time text, {P} and {I}
// for the calling process's and thread's texts; everything else must match literally.
inline std::regex linePattern(const std::string& expected) {
    std::string re;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected.compare(i, 3, "{T}") == 0) {
            re += kTimePattern;
            i += 2;
        } else if (expected.compare(i, 3, "{P}") == 0) {
            re += processText();
            i += 2;
        } else if (expected.compare(i, 3, "{I}") == 0) {
            re += threadText();
            i += 2;
        } else {
            const char c = expected[i];
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
            re += c;
        }
    }
    return std::regex(re);
}

inline bool matchesLine(const std::string& line, const std::string& expected) {
    return std::regex_match(line, linePattern(expected));
}

// Polls until cond holds or about ten seconds have passed.
inline bool waitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Runs body in a forked child and returns its exit status: 0 when none of its expectations
// failed. The child has no drain thread of its own, so body must log only errors and
// warnings (written at once) or call the file sink directly.
inline int runInChild(const std::function<void()>& body) {
    elog_flush();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace logtest
