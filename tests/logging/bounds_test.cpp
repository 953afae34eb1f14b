// The caller never waits long for anything outside its process: a line written at once by
// its caller (an error, a warning) waits at most 100 ms for each output and 250 ms in all,
// whatever the outputs do; what they did not take is written by the drain thread, exactly
// once and in order with the lines around it, as soon as they take lines again. The console
// keeps getting lines while the file's lock is held, and a lock held for long is said there.
//
// The outputs that take nothing are real ones: a process that holds the file's semaphore
// and is stopped, a semaphore taken by a process that died without the undo flag, a console
// that is a full pipe nobody reads (LogCapture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using logtest::msSince;

// The caller's own bound is 250 ms; a shared machine gets a margin.
constexpr long kReturnsWithinMs = 1000;

std::string messageOf(const std::string& line) {
    const size_t at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The messages of the lines that start with `prefix`, in order.
std::vector<std::string> messagesStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (messageOf(line).compare(0, prefix.size(), prefix) == 0) out.push_back(messageOf(line));
    return out;
}

std::vector<std::string> fileLinesFrom(size_t offset) {
    return splitLines(logtest::readFile(testenv::logFilePath()).substr(offset));
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct StallCase {
    const char* what;
    bool lock;
    bool console;
};

const StallCase kStalls[] = {
    {"the file's lock held by a stopped process", true, false},
    {"a console nobody reads", false, true},
    {"both", true, true},
};

// Errors and warnings while an output takes nothing: each call returns within the bound, the
// console and the file get every line once, in the order logged, once they take lines again.
TEST(Bounds, ACallerWaitsBrieflyAndItsLinesFollowInOrder) {
    logtest::startLogging();
    constexpr int kLines = 6;
    std::vector<std::string> wanted;
    for (int i = 0; i < kLines; ++i) wanted.push_back("at once " + std::to_string(i));
    for (const StallCase& c : kStalls) {
        SCOPED_TRACE(c.what);
        elog_flush();
        const size_t fileBefore = logtest::readFile(testenv::logFilePath()).size();
        long longest = 0;
        std::vector<std::string> console;
        int flagsBefore = 0, flagsAfter = 0;
        {
            std::unique_ptr<LogCapture> capture;
            std::unique_ptr<FullConsole> full;
            if (c.console)
                full = std::make_unique<FullConsole>();
            else
                capture = std::make_unique<LogCapture>();
            flagsBefore = FullConsole::flags();
            auto peer = c.lock ? std::make_unique<LockPeer>(elog_port_config().semKey) : nullptr;
            ASSERT_TRUE(!peer || peer->held());
            for (int i = 0; i < kLines; ++i) {
                const auto t0 = Clock::now();
                elog_output(i % 2 ? ELOG_LVL_WARN : ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "at once %d", i);
                longest = std::max(longest, msSince(t0));
            }
            flagsAfter = FullConsole::flags();
            // The outputs take lines again.
            if (full) full->read();
            peer.reset();
            const std::string last = "] " + wanted.back() + "\n";
            EXPECT_TRUE(logtest::waitUntil([&] {
                const std::string out = full ? full->sofar() : capture->sofar();
                return count(out, last) == 1 &&
                       count(logtest::readFile(testenv::logFilePath()).substr(fileBefore), last) == 1;
            }));
            console = full ? splitLines(full->text()) : capture->lines();
        }
        EXPECT_LE(longest, kReturnsWithinMs);
        std::fprintf(stderr, "outputs: %s: the longest of %d calls took %ld ms\n", c.what, kLines, longest);
        EXPECT_EQ(flagsAfter, flagsBefore) << "the console's flags are the host's";
        EXPECT_EQ(messagesStarting(console, "at once "), wanted);
        EXPECT_EQ(messagesStarting(fileLinesFrom(fileBefore), "at once "), wanted);
    }
}

const std::regex kHeldNotice(R"(W/elog     \[.{26}\] log file lock \(semaphore key 0x7e570001\) held by another process for (\d+)\.(\d) s)");
const std::regex kFreeNotice(R"(W/elog     \[.{26}\] log file lock \(semaphore key 0x7e570001\) free again after (\d+)\.(\d) s)");
const std::regex kOverflowNotice(R"(W/elog     \[.{26}\] (\d+) log lines not written to the file: its buffer was full)");

// A semaphore that a process took without the undo flag before it died is never freed by the
// system. The console still gets every line as it comes, is told once that the lock is held
// (with the key and for how long) and once that it is free; the lines owed to the file wait
// in a buffer of their own, and what overflowed it is counted there, in the file, ahead of
// the first line after the gap: one count for the whole hold, although the host's warnings
// still fit now and then (the buffer keeps room for them), which made one count for each.
TEST(Bounds, ALockNeverFreedIsSaidOnceAndTheConsoleGoesOn) {
    logtest::startLogging();
    static_assert(testenv::kTestSemKey == 0x7e570001, "the notices name the key");
    elog_flush();
    const size_t fileBefore = logtest::readFile(testenv::logFilePath()).size();
    constexpr int kChunks = 12, kPerChunk = 100;  // about twice the file's own buffer
    std::vector<std::string> console;
    long warnMs = 0;
    {
        LogCapture capture;
        LockPeer dead(elog_port_config().semKey, false);
        ASSERT_TRUE(dead.held());
        const auto t0 = Clock::now();
        elog_output(ELOG_LVL_WARN, "can_tulk", "f", "fn", 1, "warn while held");
        warnMs = msSince(t0);
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            for (int i = 0; i < kPerChunk; ++i)
                CT_LOG_I("while held %04d %s", chunk * kPerChunk + i, std::string(60, 'h').c_str());
            elog_output(ELOG_LVL_WARN, "can_tulk", "f", "fn", 1, "warn in chunk %d", chunk);
            // each chunk reaches the console while the file's lock is still held
            char last[32];
            std::snprintf(last, sizeof last, "while held %04d ", chunk * kPerChunk + kPerChunk - 1);
            ASSERT_TRUE(logtest::waitUntil([&] { return count(capture.sofar(), last) == 1; })) << last;
        }
        ASSERT_TRUE(logtest::waitUntil([&] { return count(capture.sofar(), "held by another process") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * logtest::kLockHeldNoticeMs));
        dead.release();
        ASSERT_TRUE(logtest::waitUntil([&] {
            return count(capture.sofar(), "free again after") == 1 &&
                   count(logtest::readFile(testenv::logFilePath()).substr(fileBefore),
                         "log lines not written to the file") >= 1;
        }));
        console = capture.lines();
    }
    EXPECT_LE(warnMs, kReturnsWithinMs);
    // The console: every line as it came, one notice that the lock is held, one that it is free.
    std::vector<int> held, free;
    std::smatch m;
    int seen = 0;
    for (const std::string& line : console) {
        if (std::regex_match(line, m, kHeldNotice)) held.push_back(std::stoi(m[1]) * 10 + std::stoi(m[2]));
        if (std::regex_match(line, m, kFreeNotice)) free.push_back(std::stoi(m[1]) * 10 + std::stoi(m[2]));
        seen += messageOf(line).compare(0, 11, "while held ") == 0;
    }
    EXPECT_EQ(seen, kChunks * kPerChunk);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GE(held[0] * 100, logtest::kLockHeldNoticeMs);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_GE(free[0], held[0]);
    // The file: the warnings, the lines that fit, the count of the others.
    const std::vector<std::string> file = fileLinesFrom(fileBefore);
    EXPECT_EQ(messagesStarting(file, "warn while held"), std::vector<std::string>{"warn while held"});
    std::vector<std::string> warnings;
    for (int chunk = 0; chunk < kChunks; ++chunk) warnings.push_back("warn in chunk " + std::to_string(chunk));
    EXPECT_EQ(messagesStarting(file, "warn in chunk "), warnings) << "every warning, in order";
    // Before the notice every line, from the first on; after it, the lines that fit, in order;
    // the notice counts all the others.
    int next = 0, kept = 0;
    long overflowed = 0, notices = 0;
    for (const std::string& line : file) {
        EXPECT_FALSE(std::regex_match(line, kHeldNotice) || std::regex_match(line, kFreeNotice))
            << "the lock's notices are for the other outputs: " << line;
        if (std::regex_match(line, m, kOverflowNotice)) {
            ++notices;
            overflowed += std::stol(m[1]);
            continue;
        }
        const std::string msg = messageOf(line);
        if (msg.compare(0, 11, "while held ") != 0) continue;
        const int n = std::stoi(msg.substr(11, 4));
        if (notices == 0) {
            EXPECT_EQ(n, next) << "a gap before its notice: " << line;
        } else {
            EXPECT_GE(n, next) << "out of order: " << line;
        }
        next = n + 1;
        ++kept;
    }
    EXPECT_EQ(notices, 1) << "one run of lines that did not fit, one notice";
    EXPECT_GT(overflowed, 0);
    EXPECT_EQ(kept + overflowed, kChunks * kPerChunk) << "the notice's count is exact";
}

}  // namespace
