// The asynchronous buffer: a full buffer drops whole lines and the drain thread announces
// them, and errors, written at once, overtake info lines still waiting for the drain thread.
//
// The drain thread is held up deterministically by outputs that take nothing: the console a
// full pipe, the file's semaphore taken (StalledOutputs). It takes no records then, and the
// buffer only fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using logtest::matchesLine;
using logtest::StalledOutputs;

std::string filler(size_t n, int i) {
    std::string text = std::to_string(i) + ":";
    text.resize(n, 'f');
    return text;
}

// Lines that fill the buffer: line i's message, the call that logs it, and a call of the same
// kind that logs a given text.
struct Fill {
    std::function<std::string(int)> message;
    std::function<void(int)> log;
    std::function<void(const char*)> logText;
};

// Lines made at the call (elog_output), of messageLen bytes.
Fill messagesOf(size_t messageLen) {
    return {[messageLen](int i) { return filler(messageLen, i); },
            [messageLen](int i) {
                elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", filler(messageLen, i).c_str());
            },
            [](const char* text) { elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", text); }};
}

// The plug-in's lines of a key and its value (deferred, stored in one call while the texts are
// short and the record fits at the head; every seventh key too long for that, so that both
// ways meet the end of the buffer and the drops).
std::string key(int i) { return (i + 7) % 7 == 6 ? filler(70, i) : filler(6 + (i + 7) % 7, i); }
std::string value(int i) { return std::string(1 + (i + 10) % 10, static_cast<char>('0' + (i + 10) % 10)); }
Fill keysAndValues() {
    return {[](int i) { return key(i) + ": " + value(i); },
            [](int i) { CT_LOG_I("%s: %s", key(i).c_str(), value(i).c_str()); },
            [](const char* text) { CT_LOG_I("%s", text); }};
}

// Fills the held buffer with numbered lines until one is dropped; returns how many were stored.
int fillUntilDropped(const Fill& fill) {
    const uint32_t before = elog_get_dropped();
    int i = 0;
    while (elog_get_dropped() == before && i < 100000) fill.log(i++);
    return i - 1;
}

const char* const kDropLine = "W/elog     [{T}] %u log lines dropped: the buffer was full";

std::string dropLine(uint32_t n) {
    char text[128];
    std::snprintf(text, sizeof text, kDropLine, n);
    return text;
}

// A line that does not fit is dropped whole, the next lines that fit are stored, and the
// drain thread announces the drops once, ahead of the first line stored after them.
// The key and value lines fill the buffer twice, so that their records wrap at its end.
TEST(AsyncBuffer, AFullBufferDropsWholeLinesAndAnnouncesThem) {
    struct Case {
        const char* name;
        Fill fill;
        int atLeast;  // lines the buffer holds at least
    };
    // 51200 bytes hold at least as many of these lines as they did as text.
    const Case cases[] = {
        {"59 bytes", messagesOf(59), ELOG_ASYNC_OUTPUT_BUF_SIZE / (41 + 59) - 1},
        {"300 bytes", messagesOf(300), ELOG_ASYNC_OUTPUT_BUF_SIZE / (41 + 300) - 1},
        {"keys and values", keysAndValues(), ELOG_ASYNC_OUTPUT_BUF_SIZE / 80},  // records of about 62 bytes
        {"keys and values again", keysAndValues(), ELOG_ASYNC_OUTPUT_BUF_SIZE / 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::startLogging();
        elog_flush();
        std::vector<std::string> lines;
        int stored = 0;
        uint32_t dropped = 0;
        {
            StalledOutputs outputs;
            ASSERT_TRUE(outputs.hold());
            const uint32_t before = elog_get_dropped();
            stored = fillUntilDropped(c.fill);
            // no room for a line of this length either, whatever its level or kind
            c.fill.log(-1);
            elog_output(ELOG_LVL_DEBUG, "can_tulk", "f", "fn", 1, "%s", c.fill.message(-2).c_str());
            dropped = elog_get_dropped() - before;
            ASSERT_TRUE(outputs.release());
            elog_flush();
            c.fill.logText("room again");
            lines = outputs.lines();
        }
        EXPECT_EQ(dropped, 3u);
        EXPECT_GE(stored, c.atLeast);
        ASSERT_EQ(lines.size(), static_cast<size_t>(stored) + 3);
        EXPECT_TRUE(matchesLine(lines[0], "I/can_tulk [{T}] held"));
        for (int i = 0; i < stored; ++i)
            ASSERT_TRUE(matchesLine(lines[1 + i], "I/can_tulk [{T}] " + c.fill.message(i))) << lines[1 + i];
        EXPECT_TRUE(matchesLine(lines[1 + stored], dropLine(dropped))) << lines[1 + stored];
        EXPECT_TRUE(matchesLine(lines[2 + stored], "I/can_tulk [{T}] room again")) << lines[2 + stored];
    }
}

// Drops at the end of a burst, with no line after them, are announced once the buffer has
// been written; the file gets the announcement too.
TEST(AsyncBuffer, DropsWithNoLineAfterThemAreAnnouncedToo) {
    logtest::startLogging();
    elog_flush();
    std::vector<std::string> lines;
    const size_t before = logtest::readFile(testenv::logFilePath()).size();
    {
        StalledOutputs outputs;
        ASSERT_TRUE(outputs.hold());
        fillUntilDropped(messagesOf(59));
        lines = outputs.lines();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(matchesLine(lines.back(), dropLine(1))) << lines.back();
    const std::string file = logtest::readFile(testenv::logFilePath()).substr(before);
    EXPECT_EQ(file.substr(file.rfind('\n', file.size() - 2) + 1), lines.back() + "\n");
}

// One run of dropped lines gives one announcement, placed before the first line after the gap
// and in time order with the lines around it: its time is that of the drops, not of its
// writing. Bursts from one thread outrun the drain thread, so lines are dropped, in runs
// between lines that found room again; between the bursts the buffer empties.
TEST(AsyncBuffer, EachRunOfDropsHasOneAnnouncementInTimeOrder) {
    logtest::startLogging();
    elog_flush();
    const uint32_t before = elog_get_dropped();
    int logged = 0;
    std::vector<std::string> lines;
    {
        LogCapture capture;
        for (int burst = 0; burst < 6; ++burst) {
            // long enough for the drain thread to wake and free room while the burst goes on
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
            while (std::chrono::steady_clock::now() < end)
                for (int i = 0; i < 32; ++i) CT_LOG_I("seq %d", logged++);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + burst % 3));
        }
        lines = capture.lines();
    }
    const uint32_t dropped = elog_get_dropped() - before;
    static const std::regex kLine(R"(I/can_tulk \[(.{26})\] seq (\d+))");
    static const std::regex kDrops(R"(W/elog     \[(.{26})\] (\d+) log lines dropped: the buffer was full)");
    int expect = 0;
    long runs = 0, announced = 0, split = 0, misplaced = 0, outOfOrder = 0, miscounted = 0;
    bool pending = false;
    long pendingCount = 0;
    std::string pendingTime, lastTime;
    std::smatch m;
    for (const std::string& line : lines) {
        if (std::regex_match(line, m, kDrops)) {
            split += pending;
            pending = true;
            pendingCount = std::stol(m[2]);
            pendingTime = m[1];
            outOfOrder += pendingTime < lastTime;
            announced += pendingCount;
            continue;
        }
        if (!std::regex_match(line, m, kLine)) continue;
        const int seq = std::stoi(m[2]);
        const std::string time = m[1];
        if (seq > expect) {
            ++runs;
            misplaced += !pending;
            miscounted += pending && pendingCount != seq - expect;
            outOfOrder += pending && time < pendingTime;
        } else {
            misplaced += pending;  // an announcement with no gap after it
        }
        pending = false;
        expect = seq + 1;
        lastTime = time;
    }
    if (expect < logged) {
        ++runs;
        misplaced += !pending;
        miscounted += pending && pendingCount != logged - expect;
    }
    EXPECT_GT(runs, 0) << "no line was dropped: the test shows nothing";
    EXPECT_EQ(split, 0) << "a run announced in two";
    EXPECT_EQ(misplaced, 0) << "a gap without its announcement just before the next line";
    EXPECT_EQ(miscounted, 0);
    EXPECT_EQ(outOfOrder, 0) << "an announcement out of time order";
    EXPECT_EQ(announced, static_cast<long>(dropped));
}

// An error line is written by the caller at once, ahead of info lines still in the buffer.
// Here the outputs take nothing, so the line is handed to the drain thread, which writes
// what its outputs owe before it takes more records.
TEST(AsyncBuffer, ErrorsOvertakeQueuedInfoLines) {
    logtest::startLogging();
    elog_flush();
    std::vector<std::string> lines;
    {
        StalledOutputs outputs;
        ASSERT_TRUE(outputs.hold());
        for (int i = 1; i <= 3; ++i) elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "queued %d", i);
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "urgent");
        lines = outputs.lines();
    }
    std::vector<std::string> messages;
    for (const std::string& line : lines) messages.push_back(line.substr(line.find("] ") + 2));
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

// A %c of 0 puts a NUL byte into a line: the console shows the line up to it, as
// printf("%.*s") would (and so not its newline), the file gets every byte. The drain's lines
// around it, in the same batch, are shown whole; so are the lines of the next batch.
TEST(AsyncBuffer, AConsoleShowsALineUpToItsNulAndTheFileAllOfIt) {
    logtest::startLogging();
    elog_flush();
    const size_t before = logtest::readFile(testenv::logFilePath()).size();
    std::string console;
    {
        LogCapture capture;
        // Each case a batch of its own (the lines stored before the drain thread looks).
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "before %d", 1);
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "cut%cafter %d", '\0', 2);
        elog_flush();
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "%-3c|width", '\0');
        elog_flush();
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "text%cmade at the call", '\0');
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "after %d", 3);
        elog_flush();
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "next batch %d", 4);
        capture.lines();
        console = capture.sofar();
    }
    const std::string file = logtest::readFile(testenv::logFilePath()).substr(before);
    auto strip = [](const std::string& text) {  // the time texts, which differ from line to line
        return std::regex_replace(text, std::regex(logtest::kTimePattern), "T");
    };
    EXPECT_EQ(strip(console),
              "I/can_tulk [T] before 1\nI/can_tulk [T] cutI/can_tulk [T] I/can_tulk [T] text"
              "I/can_tulk [T] after 3\nI/can_tulk [T] next batch 4\n");
    using namespace std::string_literals;  // texts with their NUL bytes
    EXPECT_EQ(strip(file), "I/can_tulk [T] before 1\nI/can_tulk [T] cut\0after 2\n"
                           "I/can_tulk [T] \0  |width\nI/can_tulk [T] text\0made at the call\n"
                           "I/can_tulk [T] after 3\nI/can_tulk [T] next batch 4\n"s);
}
