// The asynchronous buffer: a full buffer drops lines and cuts the one that fills it, and
// errors, written at once, overtake info lines still waiting for the drain thread.
//
// The drain thread is held up deterministically by the file lock: the test takes the
// semaphore, logs one info line, and waits until the drain thread, having written that line
// to the console, sleeps on the semaphore. From then on the buffer only fills.
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LogTestSupport.h"

namespace {

using logtest::matchesLine;

class HeldDrain {
public:
    HeldDrain() {
        logtest::startLogging();
        elog_flush();
        semId_ = semget(static_cast<key_t>(elog_port_config().semKey), 1, 0);
    }

    // Call while capturing: the first line logged is the one the drain thread holds.
    bool hold() {
        if (semId_ < 0) return false;
        elog_file_port_lock();
        held_ = true;
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "held");
        return logtest::waitUntil([this] { return semctl(semId_, 0, GETNCNT) == 1; });
    }

    void release() {
        if (held_) elog_file_port_unlock();
        held_ = false;
    }

    ~HeldDrain() {
        release();
        elog_flush();
    }

private:
    int semId_ = -1;
    bool held_ = false;
};

std::string filler(size_t n, int i) {
    std::string text = std::to_string(i) + ":";
    text.resize(n, 'f');
    return text;
}

TEST(AsyncBuffer, AFullBufferDropsLinesAndCutsTheOneThatFillsIt) {
    HeldDrain drain;
    std::vector<std::string> lines;
    uint32_t dropped = 0;
    {
        LogCapture capture;
        ASSERT_TRUE(drain.hold());
        // Info lines of 40 header bytes + 59 + "\n" = 100 bytes: 511 of them leave 100 free.
        for (int i = 0; i < 511; ++i)
            elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", filler(59, i).c_str());
        const uint32_t droppedBefore = elog_get_dropped();
        // 150 bytes into the last 100: cut to "header + 60 message bytes", no newline.
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", filler(109, 511).c_str());
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "dropped while full");
        elog_output(ELOG_LVL_DEBUG, "can_tulk", "f", "fn", 1, "dropped too");
        dropped = elog_get_dropped() - droppedBefore;
        drain.release();
        elog_flush();
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "room again");
        lines = capture.lines();
    }
    EXPECT_EQ(dropped, 2u);
    ASSERT_EQ(lines.size(), 513u);
    EXPECT_TRUE(matchesLine(lines[0], "I/can_tulk [{T}] held"));
    for (int i = 0; i < 511; ++i)
        ASSERT_TRUE(matchesLine(lines[1 + i], "I/can_tulk [{T}] " + filler(59, i))) << lines[1 + i];
    // The cut line has lost its newline, so the next stored line follows it directly.
    EXPECT_TRUE(matchesLine(lines[512],
                            "I/can_tulk [{T}] " + filler(60, 511) + "I/can_tulk [{T}] room again"))
        << lines[512];
}

TEST(AsyncBuffer, ALineAsLongAsTheFreeSpaceFillsItExactly) {
    HeldDrain drain;
    std::vector<std::string> lines;
    {
        LogCapture capture;
        ASSERT_TRUE(drain.hold());
        for (int i = 0; i < 512; ++i)  // 512 x 100 bytes = 51200
            elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", filler(59, i).c_str());
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "dropped");
        drain.release();
        lines = capture.lines();
    }
    ASSERT_EQ(lines.size(), 513u);
    EXPECT_TRUE(matchesLine(lines[512], "I/can_tulk [{T}] " + filler(59, 511)));
}

// An error line is written by the caller at once, ahead of info lines still in the buffer.
TEST(AsyncBuffer, ErrorsOvertakeQueuedInfoLines) {
    HeldDrain drain;
    std::vector<std::string> messages;
    {
        LogCapture capture;
        ASSERT_TRUE(drain.hold());
        for (int i = 1; i <= 3; ++i) elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "queued %d", i);
        // The error reaches the console first and then waits for the file lock like the drain.
        std::thread error([] { elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "urgent"); });
        const bool onConsole = logtest::waitUntil([] {
            char buf[4096];
            const ssize_t n = pread(STDOUT_FILENO, buf, sizeof buf, 0);
            return n > 0 && std::string(buf, static_cast<size_t>(n)).find("urgent") != std::string::npos;
        });
        drain.release();
        error.join();
        ASSERT_TRUE(onConsole);
        messages = capture.messages();
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"held", "urgent", "queued 1", "queued 2", "queued 3"}));
}

// Whatever the console gets, the file gets too. Lines of the drain thread keep their order in
// both; an error or warning line may sit elsewhere in the file than on the console, since the
// caller writes console and file one after the other while the drain thread may write between.
TEST(AsyncBuffer, FileReceivesTheSameLinesAsTheConsole) {
    logtest::startLogging();
    for (bool mixed : {false, true}) {
        elog_flush();
        const size_t before = logtest::readFile(testenv::logFilePath()).size();
        std::vector<std::string> console;
        {
            LogCapture capture;
            for (int i = 0; i < 300; ++i) {
                elog_output(mixed && i % 50 == 0 ? ELOG_LVL_WARN : ELOG_LVL_INFO, "can_tulk",
                            "f", "fn", 1, "line %d", i);
            }
            console = capture.lines();
        }
        std::vector<std::string> file;
        std::istringstream in(logtest::readFile(testenv::logFilePath()).substr(before));
        for (std::string line; std::getline(in, line);) file.push_back(line);
        ASSERT_EQ(console.size(), 300u);
        if (mixed) {
            std::sort(console.begin(), console.end());
            std::sort(file.begin(), file.end());
        }
        EXPECT_EQ(file, console) << (mixed ? "mixed levels" : "info only");
    }
}

}  // namespace
