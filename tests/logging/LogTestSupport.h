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

#include "service/impl/ProtocolImpl.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WallClock.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_port.h"
#include "util/easylogger/plugins/file/elog_file.h"
#include "util/easylogger/port/elog_clock.h"
#include "util/easylogger/port/elog_port_config.h"
#include "util/easylogger/src/elog_deliver.h"

namespace logtest {

// How long the suite lets another process hold the file lock before the console is told
// (production: 5 s).
constexpr long kLockHeldNoticeMs = 400;

// Sets logging up as the first component of a process does. A line logged after elog_init
// but before elog_start must be dropped; the banner tests look for it.
inline void startLogging() {
    static bool started = [] {
        elog_port_config().lockHeldNoticeMs = kLockHeldNoticeMs;
        // The drain's pairs read a wall clock that a test may step (wallclock::g_stepNs).
        elog_clock_config().realtime = wallclock::steppedRealtime;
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

inline bool isTimeText(const std::string& text) {
    static const std::regex time(kTimePattern);
    return text.size() == 26 && std::regex_match(text, time);
}

// Compares a line with its expected form: {T} stands for a time text of 26 characters, {P}
// and {I} for the calling process's and thread's texts; everything else must match exactly.
inline bool matchesLine(const std::string& line, const std::string& expected) {
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected.compare(i, 3, "{T}") == 0) {
            if (!isTimeText(line.substr(at, 26))) return false;
            at += 26;
            i += 2;
            continue;
        }
        std::string literal(1, expected[i]);
        if (expected.compare(i, 3, "{P}") == 0) literal = processText();
        if (expected.compare(i, 3, "{I}") == 0) literal = threadText();
        if (literal.size() > 1) i += 2;
        if (line.compare(at, literal.size(), literal) != 0) return false;
        at += literal.size();
    }
    return at == line.size();
}

// Polls until cond holds or about ten seconds have passed.
inline bool waitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Both outputs take nothing: the console is a full pipe nobody reads and the file's
// semaphore is taken. hold() logs one info line and waits until the drain thread, having
// found that neither output takes it, takes no more records: from then on the buffer only
// fills. release() frees the console, waits until the drain thread has written there what it
// owed, then frees the file; text() is what the console got.
class StalledOutputs {
public:
    StalledOutputs() : lock_(elog_port_config().semKey, false) {}

    bool hold() {
        if (!lock_.held() || !FullConsole::takesNothing()) return false;
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "held");
        return waitUntil([] { return !elog_deliver_taking(); });
    }

    bool release() {
        console_.read();
        const bool written = waitUntil([] { return elog_deliver_taking(); });
        lock_.release();
        return written;
    }

    std::vector<std::string> lines() {
        release();
        elog_flush();
        return splitLines(console_.text());
    }

private:
    FullConsole console_;
    LockPeer lock_;
};

// Milliseconds since t0.
inline long msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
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
