// The time a line shows, as the process's time source stamps it before the producers' lock
// and the drain thread converts it: within 20 µs of the wall clock around the call, whatever
// the line's age when its batch is made, and never earlier than the line before it in the
// output, however many threads log at once.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WallClock.h"
#include "util/easylogger/port/elog_clock.h"

namespace {

using wallclock::kLineToleranceNs;

using wallclock::realtimeNs;

// The wall-clock time of a line's "[2024-05-06 07:08:09.123456" in nanoseconds; -1 when the
// line has none.
int64_t lineTimeNs(const std::string& line) {
    const size_t open = line.find('[');
    return open == std::string::npos ? -1 : wallclock::timeTextNs(line, open + 1);
}

// The number after "call " in a line of these tests; -1 for any other line.
int callOf(const std::string& line) {
    const size_t at = line.find("] call ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

struct Call {
    int64_t before;
    int64_t after;
    size_t window;  // the flush that ends the call's batch
};

// Typed deferred lines and lines whose message is made at the call, some stored a while before
// the drain thread makes their batch: each shows a time between the wall clock read just before
// and just after its call, within the tolerance (the text cuts the microseconds, so up to 1 µs
// earlier than the call is exact). A machine whose own wall clock is stepped meanwhile (a
// virtual machine's time agent) moves it against the count by as much: what the wall clock
// moved against CLOCK_MONOTONIC between a call and the flush of its batch is allowed on top.
TEST(LineTime, WithinTwentyMicrosecondsOfTheCall) {
    logtest::startLogging();
    SCOPED_TRACE(std::string("time source: ") + elog_clock_source_name(elog_clock_choice().source));
    std::vector<Call> calls;
    std::vector<std::string> lines;
    // The wall clock's offsets from CLOCK_MONOTONIC seen in each flush's window, lowest and
    // highest.
    std::vector<std::pair<int64_t, int64_t>> offsets(1, {INT64_MAX, INT64_MIN});
    auto seeOffset = [&offsets] {
        const int64_t o = wallclock::offsetNs();
        offsets.back().first = std::min(offsets.back().first, o);
        offsets.back().second = std::max(offsets.back().second, o);
    };
    {
        LogCapture capture;
        for (int i = 0; i < 300; ++i) {
            Call c;
            seeOffset();
            c.window = offsets.size() - 1;
            c.before = realtimeNs();
            if (i % 2)
                ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "call %d", i);
            else
                elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "call %d", i);
            c.after = realtimeNs();
            calls.push_back(c);
            // Ages from none to longer than the drain thread's naps, and a flush now and then
            // so that lines of every age meet a fresh pair.
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (i % 100 == 99) {
                elog_flush();
                seeOffset();
                offsets.emplace_back(INT64_MAX, INT64_MIN);
            }
        }
        elog_flush();
        seeOffset();
        lines = capture.lines();
    }
    int seen = 0;
    for (const std::string& line : lines) {
        const int i = callOf(line);
        if (i < 0) continue;
        ASSERT_LT(i, static_cast<int>(calls.size())) << line;
        ++seen;
        const int64_t t = lineTimeNs(line);
        ASSERT_GE(t, 0) << line;
        const Call& c = calls[static_cast<size_t>(i)];
        const int64_t moved = offsets[c.window].second - offsets[c.window].first;
        EXPECT_GE(t, c.before - kLineToleranceNs - moved - 1000)
            << line << ": " << (c.before - t) << " ns early; the wall clock moved " << moved << " ns";
        EXPECT_LE(t, c.after + kLineToleranceNs + moved)
            << line << ": " << (t - c.after) << " ns late; the wall clock moved " << moved << " ns";
    }
    EXPECT_EQ(seen, 300);
}

// A step of the wall clock, forward and back, shows in the lines of the batch after it: their
// counts are the same kind as before, only the pair has moved.
TEST(LineTime, AStepOfTheWallClockShowsInTheNextBatch) {
    logtest::startLogging();
    const struct {
        const char* name;
        int64_t stepNs;
    } kSteps[] = {{"an hour forward", 3600LL * 1000000000}, {"an hour back", -3600LL * 1000000000},
                  {"5 ms forward", 5000000}, {"5 ms back", -5000000}};
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        std::vector<std::string> lines;
        Call c;
        {
            LogCapture capture;
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "call %d", 0);
            elog_flush();
            wallclock::g_stepNs.store(step.stepNs);
            c.before = realtimeNs() + step.stepNs;
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "call %d", 1);
            c.after = realtimeNs() + step.stepNs;
            elog_flush();
            wallclock::g_stepNs.store(0);
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "call %d", 2);
            elog_flush();
            lines = capture.lines();
        }
        std::vector<int64_t> times(3, -1);
        for (const std::string& line : lines)
            if (callOf(line) >= 0 && callOf(line) < 3) times[static_cast<size_t>(callOf(line))] = lineTimeNs(line);
        ASSERT_GE(times[1], 0);
        EXPECT_GE(times[1], c.before - kLineToleranceNs - 1000);
        EXPECT_LE(times[1], c.after + kLineToleranceNs);
        // And back again with the next batch.
        EXPECT_LT(std::llabs(times[2] - realtimeNs()), 1000LL * 1000000) << "the step back did not show";
    }
}

// Many threads stamp their lines before they take the producers' lock, so a thread may stamp
// first and store last: its line must still not show an earlier time than the line stored
// before it.
TEST(LineTime, ManyThreadsTimesNeverGoBackInTheOutput) {
    logtest::startLogging();
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    std::vector<std::string> lines;
    {
        LogCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", "call %d", t * kLines + i);
                    if (i % 64 == 63) std::this_thread::yield();
                }
            });
        for (auto& thread : threads) thread.join();
        elog_flush();
        lines = capture.lines();
    }
    int64_t previous = -1;
    std::string previousLine;
    long accounted = 0;  // lines written, and lines announced as dropped (the buffer is bounded)
    for (const std::string& line : lines) {
        const size_t dropped = line.find(" log lines dropped: ");
        if (callOf(line) < 0 && dropped == std::string::npos) continue;
        accounted += dropped == std::string::npos ? 1 : std::atol(line.c_str() + line.find("] ") + 2);
        const int64_t t = lineTimeNs(line);
        ASSERT_GE(t, 0) << line;
        ASSERT_GE(t, previous) << "after " << previousLine << "\n      " << line;
        previous = t;
        previousLine = line;
    }
    EXPECT_EQ(accounted, kThreads * kLines);
}

}  // namespace
