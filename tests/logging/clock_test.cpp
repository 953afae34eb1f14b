// The time source of a line: which count the set-up chooses, the child that proves a counter
// readable without risking the host, and the drain's conversion of counts into wall-clock
// times (within 20 µs of the wall clock around the call, steps of the wall clock, order).
//
// A program of its own (can_tulk_clock_tests): the tests choose the process's source again
// and again, which only a process without a drain thread reading the clock may do.
//
// CAN_TULK_EXPECT_CLOCK (the emulated boards set it) names the source a generic timer must
// give: "cntvct" where the kernel lets user space read it, "clock_gettime" where it does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/WallClock.h"
#include "util/easylogger/port/elog_clock.h"
#include "util/easylogger/src/elog_clock_convert.h"

namespace {

using wallclock::kLineToleranceNs;

bool userEmulation() {
    const char* flag = std::getenv("CAN_TULK_USER_EMULATION");
    return flag && std::string(flag) == "1";
}

using wallclock::ns;

int64_t wallNs(const ElogTime& t) { return t.sec * 1000000000 + static_cast<int64_t>(t.usec) * 1000; }

// A file standing for the kernel's current clock source (never the machine's /sys).
class ClockSourceFile {
public:
    explicit ClockSourceFile(const char* text) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir ? dir : "/tmp") + "/can_tulk_clocksource_XXXXXX";
        const int fd = mkstemp(&path_[0]);
        if (fd >= 0) {
            if (text && write(fd, text, std::strlen(text)) < 0) std::perror("clocksource file");
            close(fd);
        }
        if (!text) unlink(path_.c_str());  // a kernel without the file
    }
    ~ClockSourceFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

ElogClockConfig configFor(const ClockSourceFile& file, bool forceSystemClock = false) {
    ElogClockConfig config;
    config.clockSourcePath = file.path();
    config.forceSystemClock = forceSystemClock;
    config.realtime = wallclock::steadyRealtime;
    return config;
}

// The kernel's clock source that lets this machine's own counter be chosen.
const char* nativeCounterSource() {
#if defined(ELOG_CLOCK_HAS_TSC)
    return "tsc\n";
#else
    return "arch_sys_counter\n";
#endif
}

ElogClockChoice nativeChoice() {
    ClockSourceFile file(nativeCounterSource());
    return elog_clock_choose(configFor(file));
}

// --- The choice -------------------------------------------------------------------------------

enum class Expect { kSystemClock, kTscOnX86, kGenericTimer };

ElogClockSource expectedSource(Expect expect) {
    switch (expect) {
        case Expect::kTscOnX86:
#if defined(ELOG_CLOCK_HAS_TSC)
            return ElogClockSource::kTsc;
#else
            return ElogClockSource::kSystemClock;
#endif
        case Expect::kGenericTimer:
#if defined(ELOG_CLOCK_HAS_COUNTER)
            return ElogClockSource::kCounter;
#else
            return ElogClockSource::kSystemClock;
#endif
        case Expect::kSystemClock:
            break;
    }
    return ElogClockSource::kSystemClock;
}

// Whether this machine lets the generic timer be read: false under qemu-arm's user mode (its
// CNTVCT is an undefined instruction), the board's word where it says; -1 when unknown.
int genericTimerReadable() {
    if (userEmulation()) return 0;
    const char* expect = std::getenv("CAN_TULK_EXPECT_CLOCK");
    if (!expect) return -1;
    return std::string(expect) == "cntvct" ? 1 : 0;
}

TEST(ClockChoice, FollowsTheKernelsClockSource) {
    const struct {
        const char* file;  // null: no file
        bool force;
        Expect expect;
    } kCases[] = {
        {"tsc\n", false, Expect::kTscOnX86},
        {"tsc", false, Expect::kTscOnX86},
        {"tsc\n", true, Expect::kSystemClock},
        {"hpet\n", false, Expect::kSystemClock},
        {"kvm-clock\n", false, Expect::kSystemClock},
        {"tsc-early\n", false, Expect::kSystemClock},
        {"tscx\n", false, Expect::kSystemClock},
        {"", false, Expect::kSystemClock},
        {nullptr, false, Expect::kSystemClock},
        {"arch_sys_counter\n", false, Expect::kGenericTimer},
        {"arch_sys_counter\n", true, Expect::kSystemClock},
        {"arm_global_timer\n", false, Expect::kSystemClock},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("clock source file: ") + (c.file ? c.file : "(none)") +
                     (c.force ? ", system clock forced" : ""));
        ClockSourceFile file(c.file);
        const ElogClockChoice choice = elog_clock_choose(configFor(file, c.force));
        ElogClockSource expected = expectedSource(c.expect);
        if (c.expect == Expect::kGenericTimer && expected == ElogClockSource::kCounter) {
            const int readable = genericTimerReadable();
            if (readable < 0) continue;  // not known here: the conversion tests use whichever
            if (readable == 0) expected = ElogClockSource::kSystemClock;
        }
#if defined(ELOG_CLOCK_HAS_TSC)
        if (expected == ElogClockSource::kTsc && choice.source != ElogClockSource::kTsc) {
            ADD_FAILURE() << "a CPU without an invariant time stamp counter? (CPUID 0x80000007)";
            continue;
        }
#endif
        EXPECT_STREQ(elog_clock_source_name(choice.source), elog_clock_source_name(expected));
        if (choice.source == ElogClockSource::kSystemClock)
            EXPECT_EQ(choice.nsPerCount, 1.0);
        else
            EXPECT_TRUE(choice.nsPerCount > 0.01 && choice.nsPerCount < 1000) << choice.nsPerCount;
    }
}

// On an emulated board, the production set-up with the board's own kernel: the source it
// chooses (printed) is the one the board expects, and the lines it stamps keep the tolerance.
TEST(ClockChoice, ThisBoardsKernelGivesTheExpectedSource) {
    const char* expect = std::getenv("CAN_TULK_EXPECT_CLOCK");
    if (!expect) GTEST_SKIP() << "reads the kernel's own clock source: on the emulated boards only";
    const ElogClockSource source = elog_clock_setup();
    const ElogClockChoice& choice = elog_clock_choice();
    std::printf("clock source: %s, %.6f ns per count (kernel: %s)\n", elog_clock_source_name(source),
                choice.nsPerCount,
                elog_clock_kernel_source_is(ElogClockConfig().clockSourcePath, "arch_sys_counter")
                    ? "arch_sys_counter"
                    : "another clock source");
    EXPECT_STREQ(elog_clock_source_name(source), expect);
    ElogClockConverter converter(elog_clock_choice());
    const timespec before = [] { timespec t; clock_gettime(CLOCK_REALTIME, &t); return t; }();
    const ElogStamp count = elog_clock_read();
    const timespec after = [] { timespec t; clock_gettime(CLOCK_REALTIME, &t); return t; }();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    converter.takePair();
    const int64_t wall = wallNs(converter.toWall(count));
    EXPECT_GE(wall, ns(before) - kLineToleranceNs);
    EXPECT_LE(wall, ns(after) + kLineToleranceNs);
}

// The source the process reads once it is chosen: the forced system clock is CLOCK_MONOTONIC
// in nanoseconds.
TEST(ClockChoice, ForcedSystemClockReadsTheMonotonicClock) {
    ClockSourceFile file(nativeCounterSource());
    elog_clock_use(elog_clock_choose(configFor(file, true)));
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const ElogStamp count = elog_clock_read();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(static_cast<int64_t>(count), ns(before));
    EXPECT_LE(static_cast<int64_t>(count), ns(after));
}

// --- The child that proves a read -------------------------------------------------------------

std::atomic<int> g_hostSignals{0};
std::atomic<int> g_forkHandlers{0};
std::atomic<int> g_childSignals{0};

void hostSignalHandler(int) { g_hostSignals.fetch_add(1); }
void childSignalHandler(int) { g_childSignals.fetch_add(1); }
void forkHandler() { g_forkHandlers.fetch_add(1); }

// The host's handler of an asynchronous signal: it may run in the probe's child (a copy of the
// host), where a count would stay in the child's memory, so it says so through a pipe that
// both share.
int g_asyncHandlerPipe[2] = {-1, -1};
void asyncSignalHandler(int) {
    if (write(g_asyncHandlerPipe[1], "h", 1) != 1) {
    }
}

bool readsFine() { return true; }
// A signal of the host's arrives while the child reads (a terminal's SIGINT to the process
// group, a timer): sent to the child's own process, by raw calls as the probe's child makes.
bool signalledWhileReading() {
    syscall(SYS_kill, syscall(SYS_getpid), SIGUSR1);
    return true;
}
bool readsNothing() { return false; }
bool illegalInstruction() {
    __builtin_trap();  // an undefined instruction (ud2, udf): SIGILL, as a forbidden CNTVCT read
}
bool faultingRead() {
    volatile int* nowhere = nullptr;
    return *nowhere == 0;  // SIGSEGV
}

// The host as a plug-in meets it: threads that hold locks and allocate, its own handlers for
// the fault signals and for SIGCHLD, fork handlers; none of them may notice the probe.
class BusyHost {
public:
    BusyHost() {
        struct sigaction action = {};
        action.sa_handler = hostSignalHandler;
        for (int s : {SIGILL, SIGSEGV, SIGBUS}) sigaction(s, &action, &saved_[s]);
        action.sa_handler = childSignalHandler;
        sigaction(SIGCHLD, &action, &savedChild_);
        if (g_asyncHandlerPipe[0] < 0 && pipe2(g_asyncHandlerPipe, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
        action.sa_handler = asyncSignalHandler;
        sigaction(SIGUSR1, &action, &savedAsync_);
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(forkHandler, forkHandler, forkHandler); });
        for (int i = 0; i < 3; ++i) {
            threads_.emplace_back([this] {
                while (!stop_.load()) {
                    std::lock_guard<std::mutex> hold(lock_);
                    std::vector<char> bytes(4096 + std::rand() % 4096);  // malloc's locks
                    bytes[0] = 1;
                }
            });
        }
    }
    ~BusyHost() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
        for (int s : {SIGILL, SIGSEGV, SIGBUS}) sigaction(s, &saved_[s], nullptr);
        sigaction(SIGCHLD, &savedChild_, nullptr);
        sigaction(SIGUSR1, &savedAsync_, nullptr);
    }

    // Times the host's handler of SIGUSR1 ran, in this process or in a child.
    static int asyncHandlerRuns() {
        int runs = 0;
        char c;
        while (read(g_asyncHandlerPipe[0], &c, 1) == 1) ++runs;
        return runs;
    }

private:
    struct sigaction saved_[32] = {};
    struct sigaction savedChild_ = {};
    struct sigaction savedAsync_ = {};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

TEST(ClockProbe, ReadInAChildNeverHarmsTheHost) {
    const struct {
        const char* name;
        bool (*read)(void);
        bool readable;
    } kCases[] = {
        {"a read that works", readsFine, true},
        {"a read that finds nothing", readsNothing, false},
        {"an undefined instruction (SIGILL)", illegalInstruction, false},
        {"a fault (SIGSEGV)", faultingRead, false},
        {"a signal the host handles, arriving meanwhile", signalledWhileReading, true},
    };
    g_hostSignals = 0;
    g_forkHandlers = 0;
    g_childSignals = 0;
    {
        BusyHost host;
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            for (int round = 0; round < 20; ++round)
                ASSERT_EQ(elog_clock_readable_in_child(c.read), c.readable);
            EXPECT_EQ(BusyHost::asyncHandlerRuns(), 0) << "the host's handler of SIGUSR1 ran in the child";
        }
    }
    EXPECT_EQ(g_hostSignals.load(), 0) << "the host's fault handlers ran";
    EXPECT_EQ(g_forkHandlers.load(), 0) << "the host's fork handlers ran";
    // qemu-arm makes every child with a host fork, which signals the parent anyway.
    if (!userEmulation()) {
        EXPECT_EQ(g_childSignals.load(), 0) << "the host got SIGCHLD";
    }
}

// The generic timer read in the child, on this core: forbidden under qemu-arm (CNTVCT is an
// undefined instruction there) and on a Cortex-A9, allowed on the Cortex-A15 board; the
// process survives either way.
TEST(ClockProbe, GenericTimerOnThisCore) {
#if defined(ELOG_CLOCK_HAS_COUNTER)
    const int readable = genericTimerReadable();
    if (readable < 0) GTEST_SKIP() << "not known here whether this core's counter may be read";
    EXPECT_EQ(elog_clock_counter_readable(), readable == 1);
#else
    GTEST_SKIP() << "no generic timer in this build";
#endif
}

// A host that reaps every child (waitpid(-1)) cannot take the probe's status, since the
// probe's child sends no SIGCHLD. qemu-arm's user mode makes it an ordinary child.
TEST(ClockProbe, HostsReaperDoesNotTakeTheChild) {
    if (userEmulation()) GTEST_SKIP() << "qemu-arm turns the child into an ordinary one";
    std::atomic<bool> stop{false};
    std::thread reaper([&] {
        while (!stop.load()) {
            int status;
            if (waitpid(-1, &status, WNOHANG) <= 0) std::this_thread::yield();
        }
    });
    int wrong = 0;
    for (int round = 0; round < 200; ++round) wrong += !elog_clock_readable_in_child(readsFine);
    stop.store(true);
    reaper.join();
    EXPECT_EQ(wrong, 0);
}

// --- The conversion -------------------------------------------------------------------------

struct Sample {
    ElogStamp count;
    int64_t before, after;  // the pairs' wall clock around the read
};

Sample sample() {
    Sample s;
    s.before = wallclock::steadyWallNs();
    s.count = elog_clock_read();
    s.after = wallclock::steadyWallNs();
    return s;
}

void expectWithinTolerance(ElogClockConverter& converter, const Sample& s, const char* what) {
    const int64_t wall = wallNs(converter.toWall(s.count));
    EXPECT_GE(wall, s.before - kLineToleranceNs) << what << ": " << (s.before - wall) << " ns early";
    EXPECT_LE(wall, s.after + kLineToleranceNs) << what << ": " << (wall - s.after) << " ns late";
}

struct SourceCase {
    const char* name;
    bool force;
};
const SourceCase kSources[] = {{"this machine's counter", false}, {"the system clock", true}};

ElogClockChoice choiceOf(const SourceCase& c) {
    ClockSourceFile file(nativeCounterSource());
    return elog_clock_choose(configFor(file, c.force));
}

// Lines of every age a batch meets: converted from a pair taken after them, each stays within
// 20 µs of the wall clock read just before and after its count.
TEST(ClockConversion, WithinTwentyMicrosecondsOfTheWallClock) {
    for (const auto& source : kSources) {
        const ElogClockChoice choice = choiceOf(source);
        SCOPED_TRACE(std::string(source.name) + ": " + elog_clock_source_name(choice.source));
        elog_clock_use(choice);
        ElogClockConverter converter(choice);
        for (const int ageMs : {0, 1, 10, 100, 400}) {
            SCOPED_TRACE("line " + std::to_string(ageMs) + " ms old");
            std::vector<Sample> batch;
            for (int i = 0; i < 50; ++i) batch.push_back(sample());
            std::this_thread::sleep_for(std::chrono::milliseconds(ageMs));
            batch.push_back(sample());
            converter.takePair();
            for (const Sample& s : batch) expectWithinTolerance(converter, s, "line");
            // A count read after the pair (a line stored while the batch is made).
            expectWithinTolerance(converter, sample(), "line after the pair");
        }
    }
}

// The count and CLOCK_MONOTONIC read close together: of a few readings, the one with the
// shortest bracket, since a thread preempted between the reads (a loaded board) gets one of
// milliseconds. `halfGapNs` says how far the monotonic time may be off the count.
struct MonotonicBracket {
    ElogStamp count;
    int64_t monoNs;
    int64_t halfGapNs;
};

MonotonicBracket tightBracket() {
    MonotonicBracket best = {0, 0, INT64_MAX};
    for (int i = 0; i < 20; ++i) {
        timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        const ElogStamp count = elog_clock_read();
        clock_gettime(CLOCK_MONOTONIC, &after);
        const int64_t halfGap = (ns(after) - ns(before)) / 2;
        if (halfGap < best.halfGapNs) best = {count, ns(before) + halfGap, halfGap};
    }
    return best;
}

// A first rate that is 0.5 % off (the nominal frequency of a slewed clock, a short set-up
// measurement) must not reach the lines: the rate is measured again from the set-up's anchor at
// every pair. Without that a line 300 ms old would be 1.5 ms off.
TEST(ClockConversion, RateIsMeasuredAgainAtEveryPair) {
    ElogClockChoice choice = nativeChoice();
    if (choice.source == ElogClockSource::kSystemClock)
        GTEST_SKIP() << "no counter here: the system clock has no rate to measure";
    elog_clock_use(choice);
    choice.nsPerCount *= 1.005;
    ElogClockConverter converter(choice);
    const MonotonicBracket start = tightBracket();
    const Sample old = sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const MonotonicBracket end = tightBracket();
    converter.takePair();
    expectWithinTolerance(converter, old, "line 300 ms old");
    const int64_t spanNs = end.monoNs - start.monoNs;
    const double measured = static_cast<double>(spanNs) / static_cast<double>(end.count - start.count);
    // The first rate was 5e-3 off. The test's own reading of the rate is only as good as its
    // two brackets, which it adds to the 2e-4 a loaded emulated board shows; the line's 20 us
    // above is the exact check.
    const double uncertainty = static_cast<double>(start.halfGapNs + end.halfGapNs) / spanNs;
    EXPECT_NEAR(converter.nsPerCount() / measured, 1.0, 1e-3 + uncertainty)
        << "brackets of " << start.halfGapNs << " and " << end.halfGapNs << " ns";
}

// --- Steps of the wall clock ------------------------------------------------------------------

// A step shows in the lines converted with the next pair, also backwards; a move of the wall
// clock too small to be a step never puts a line before the one converted ahead of it.
TEST(ClockConversion, StepOfTheWallClockShowsWithTheNextPair) {
    const struct {
        const char* name;
        int64_t stepNs;
        bool shows;
    } kSteps[] = {
        {"an hour forward", 3600LL * 1000000000, true},
        {"an hour back", -3600LL * 1000000000, true},
        {"5 ms forward", 5000000, true},
        {"5 ms back", -5000000, true},
        {"0.3 ms back (within the pairs' tolerance)", -300000, false},
    };
    for (const auto& source : kSources) {
        for (const auto& step : kSteps) {
            SCOPED_TRACE(std::string(source.name) + ", " + step.name);
            wallclock::g_stepNs = 0;
            ClockSourceFile file(nativeCounterSource());
            ElogClockConfig config = configFor(file, source.force);
            config.realtime = wallclock::steadyRealtime;  // stepped by g_stepNs
            const ElogClockChoice choice = elog_clock_choose(config);
            elog_clock_use(choice);
            ElogClockConverter converter(choice);

            converter.takePair();
            const Sample first = sample();
            const int64_t firstWall = wallNs(converter.toWall(first.count));
            wallclock::g_stepNs = step.stepNs;
            // Still the old pair: the lines of this batch keep the time before the step.
            const Sample second = sample();
            const int64_t secondWall = wallNs(converter.toWall(second.count));
            EXPECT_GE(secondWall, second.before - kLineToleranceNs);
            EXPECT_LE(secondWall, second.after + kLineToleranceNs);
            EXPECT_GE(secondWall, firstWall);

            converter.takePair();
            converter.takePair();  // a batch without lines between: the step must still show
            const Sample third = sample();
            const int64_t thirdWall = wallNs(converter.toWall(third.count));
            if (step.shows) {
                EXPECT_GE(thirdWall, third.before + step.stepNs - kLineToleranceNs);
                EXPECT_LE(thirdWall, third.after + step.stepNs + kLineToleranceNs);
            } else {
                EXPECT_GE(thirdWall, secondWall) << "a line went back without a step";
                EXPECT_LE(thirdWall, third.after + kLineToleranceNs);
            }
        }
    }
    wallclock::g_stepNs = 0;
}

// --- Order ------------------------------------------------------------------------------------

// Many host threads read the clock before the lock and store their counts under it, as the
// callers of the logging do; a drain converts what was stored in batches, a pair per batch.
// The times come out in the order of the lines, never earlier than the line before.
TEST(ClockConversion, TimesFollowTheOrderOfTheLinesAcrossThreadsAndPairs) {
    for (const auto& source : kSources) {
        const ElogClockChoice choice = choiceOf(source);
        SCOPED_TRACE(std::string(source.name) + ": " + elog_clock_source_name(choice.source));
        elog_clock_use(choice);
        constexpr int kThreads = 8;
        const int kLines = 4000;
        std::mutex lock;
        std::vector<ElogStamp> stored;
        stored.reserve(kThreads * kLines);
        ElogStamp last = 0, pairCount = 0;
        std::atomic<int> done{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < kLines; ++i) {
                    const ElogStamp count = elog_clock_read();
                    if (i % 64 == 0) std::this_thread::yield();  // preempted before the lock
                    std::lock_guard<std::mutex> hold(lock);
                    stored.push_back(elog_clock_order(count, &last, pairCount));
                }
                done.fetch_add(1);
            });
        }
        ElogClockConverter converter(choice);
        size_t converted = 0;
        ElogTime previous = {0, 0};
        int wentBack = 0;
        for (;;) {
            const bool finished = done.load() == kThreads;
            std::vector<ElogStamp> batch;
            {
                std::lock_guard<std::mutex> hold(lock);
                batch.assign(stored.begin() + static_cast<long>(converted), stored.end());
            }
            converted += batch.size();
            converter.takePair();
            {
                std::lock_guard<std::mutex> hold(lock);
                pairCount = converter.pair().count;  // as the drain tells the producers
            }
            for (const ElogStamp count : batch) {
                const ElogTime t = converter.toWall(count);
                wentBack += t.sec < previous.sec || (t.sec == previous.sec && t.usec < previous.usec);
                previous = t;
            }
            if (finished && converted == stored.size()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(converted, static_cast<size_t>(kThreads * kLines));
        EXPECT_EQ(wentBack, 0);
    }
}

// The count goes back (an x86 time stamp counter starts again after suspend to RAM): the
// lines after it get their own times at once, in order, rather than all the time of the old
// count until the counter has caught up with it. Pairs and counts are the test's: a counter
// of 1 ns per count, 1000 s of counts before a 60 s suspend, 2 ms after it.
TEST(ClockConversion, ACountThatWentBackStartsAgainAtOnce) {
    ElogClockChoice choice;
    choice.source = ElogClockSource::kCounter;
    choice.nsPerCount = 1.0;
    choice.rateSpanNs = 100 * 1000 * 1000;  // settled
    const ElogStamp before = 1000000000000ull;
    choice.anchor = {before, 1700000000, 0, 5000000000};
    ElogClockConverter converter(choice);
    ElogStamp last = 0;
    auto store = [&](ElogStamp count) { return elog_clock_order(count, &last, converter.pair().count); };
    auto ns = [](const ElogTime& t) { return t.sec * 1000000000 + static_cast<int64_t>(t.usec) * 1000; };

    ElogClockPair pair = choice.anchor;
    converter.takePair(pair);
    const ElogStamp old = store(before + 1000);  // stored before the suspend, converted after
    pair.count += 2000;
    pair.realNsec += 2000;
    pair.monoNs += 2000;
    converter.takePair(pair);
    const int64_t lastBefore = ns(converter.toWall(store(before + 1500)));

    // After the suspend: 60 s more of the wall clock, none of CLOCK_MONOTONIC, the counter
    // from 0. Lines are stored before the drain's first pair after it.
    std::vector<ElogStamp> after;
    for (ElogStamp count = 1000000; count < 2000000; count += 100000) after.push_back(store(count));
    pair = {2000000, 1700000060, 2000000, pair.monoNs + 2000000};
    converter.takePair(pair);
    const int64_t resumed = 1700000060ll * 1000000000 + 2000000 - 2000000;  // the count's 0
    EXPECT_LE(ns(converter.toWall(old)), lastBefore + 1000) << "a count from before the suspend, in the future";
    int64_t previous = lastBefore;
    for (const ElogStamp count : after) {
        SCOPED_TRACE(count);
        const int64_t t = ns(converter.toWall(count));
        EXPECT_NEAR(static_cast<double>(t), static_cast<double>(resumed + static_cast<int64_t>(count)), 1000.0)
            << "held at the old count";
        EXPECT_GT(t, previous);
        previous = t;
    }
}

// --- The arithmetic ---------------------------------------------------------------------------

// Counts turned into times by a fixed rate, back and forward from the pair, on both sides of
// the 32-bit shortcuts (2^32 counts, 2^32 ns) and across second boundaries; against the exact
// value.
TEST(ClockConversion, ArithmeticAgainstTheExactValue) {
    const struct {
        const char* name;
        double nsPerCount;
    } kRates[] = {
        {"tsc at 2.6 GHz", 1.0 / 2.596144},
        {"generic timer at 24 MHz", 1e9 / 24e6},
        {"generic timer at 62.5 MHz", 16.0},
        {"system clock", 1.0},
    };
    const uint64_t kAges[] = {0,          1,           999,         1000000,    0xFFFFFFFFull,
                              1ull << 32, (1ull << 32) + 12345, 3000000000ull, 40000000000ull,
                              1ull << 40};
    for (const auto& rate : kRates) {
        ElogClockChoice choice;
        choice.source = ElogClockSource::kSystemClock;  // a fixed rate: no measuring
        choice.nsPerCount = rate.nsPerCount;
        ElogClockConverter converter(choice);
        for (const int32_t pairNsec : {0, 999, 500000000, 999999999}) {
            const ElogClockPair pair = {1ull << 50, 1700000000, pairNsec, 1000000000};
            for (const uint64_t age : kAges) {
                for (const bool back : {true, false}) {
                    SCOPED_TRACE(std::string(rate.name) + ", " + std::to_string(age) +
                                 (back ? " counts before" : " counts after") + " a pair at ." +
                                 std::to_string(pairNsec));
                    converter.takePair(pair);
                    const ElogStamp count = back ? pair.count - age : pair.count + age;
                    const ElogTime t = converter.wallOf(count);
                    const long double exact =
                        static_cast<long double>(pair.realSec) * 1e9L + pair.realNsec +
                        (back ? -1.0L : 1.0L) * static_cast<long double>(age) * rate.nsPerCount;
                    const long double got = static_cast<long double>(t.sec) * 1e9L + t.usec * 1e3L;
                    // A microsecond of truncation, and the rate's 32-bit fraction (2^-31).
                    const long double slack =
                        1000.0L + static_cast<long double>(age) * rate.nsPerCount * 1e-9L;
                    EXPECT_LE(got, exact + slack);
                    EXPECT_GE(got, exact - slack);
                    EXPECT_GE(t.usec, 0);
                    EXPECT_LT(t.usec, 1000000);
                }
            }
        }
    }
}

// The drain's conversion, toWall, gives each line the pair's time of its count, never earlier
// than the line before (no step of the wall clock between these pairs): whether it takes the
// inline way (a count in the pair's second) or the general one (older, or across seconds),
// for each rate, for counts in order, equal, held back by the order, and a pair after a
// batch that converted no line.
TEST(ClockConversion, EveryLineTheTimeOfItsCountInTheOrderOfTheLines) {
    const double kRates[] = {1.0 / 2.596144, 1e9 / 24e6, 16.0, 1.0};
    for (const double rate : kRates) {
        SCOPED_TRACE(rate);
        ElogClockChoice choice;
        choice.source = ElogClockSource::kSystemClock;  // a fixed rate: no measuring
        choice.nsPerCount = rate;
        ElogClockConverter converter(choice);
        const auto counts = [rate](double ns) { return static_cast<ElogStamp>(ns / rate); };
        bool haveLast = false;
        int64_t last = 0;
        // Pairs a third of a second apart, the wall clock 10 s ahead of the monotonic one.
        for (int k = 0; k < 12; ++k) {
            const int64_t monoNs = 5000000000LL + k * 333333333LL;
            const int64_t wall = 1700000000LL * 1000000000LL + 10000000000LL + monoNs;
            const ElogClockPair pair = {counts(static_cast<double>(monoNs)), wall / 1000000000LL,
                                        static_cast<int32_t>(wall % 1000000000LL), monoNs};
            converter.takePair(pair);
            if (k == 5) continue;  // a batch without lines
            // Ages from the pair in nanoseconds, in the order of their lines (older first, but
            // for one that waited for the lock): a second and more, across the second's start,
            // within it, equal, one older than the line before, and the pair's.
            for (const double age : {1.5e9, 0.9e9, 0.4e9, 2.5e5, 2.5e5, 1.2e5, 3e3, 7e3, 999.0, 1.0, 0.0}) {
                SCOPED_TRACE(std::to_string(k) + ", " + std::to_string(age));
                const ElogStamp count = pair.count - counts(age);
                const ElogTime t = converter.toWall(count);
                const ElogTime w = converter.wallOf(count);
                int64_t want = wallNs(w);
                if (haveLast && want < last) want = last;
                EXPECT_EQ(wallNs(t), want);
                EXPECT_GE(t.usec, 0);
                EXPECT_LT(t.usec, 1000000);
                haveLast = true;
                last = wallNs(t);
            }
        }
    }
}

// The rate follows the kernel's adjustments: a counter whose rate against CLOCK_MONOTONIC
// changes by 50 ppm (the wall clock slewed, as NTP does) is followed within two windows, and
// a count that jumps (the machine slept) restarts the measuring rather than spoiling the rate.
// A pair read with much jitter soon after a settled rate (a nominal frequency) leaves it be.
TEST(ClockConversion, RateFollowsAdjustmentsAndSurvivesJumps) {
    const double nominal = 1e9 / 24e6;
    ElogClockChoice choice;
    choice.source = ElogClockSource::kCounter;  // pairs given by the test: nothing is read
    choice.nsPerCount = nominal;
    choice.rateSpanNs = 100 * 1000 * 1000;  // settled, as a generic timer's CNTFRQ
    choice.anchor = {1000000, 1700000000, 0, 5000000000};
    ElogClockConverter converter(choice);
    ElogClockPair jittery = choice.anchor;
    jittery.monoNs += 50000;
    jittery.count += static_cast<uint64_t>(50000 / nominal * 1.2);  // 20 % off over 50 us
    converter.takePair(jittery);
    EXPECT_EQ(converter.nsPerCount(), nominal) << "a short, jittery pair replaced a settled rate";
    ElogClockPair pair = choice.anchor;
    int64_t realNs = pair.realSec * 1000000000;
    double rate = nominal;
    auto advance = [&](int64_t monoNs) {
        pair.count += static_cast<uint64_t>(static_cast<double>(monoNs) / rate);
        pair.monoNs += monoNs;
        realNs += monoNs;
        pair.realSec = realNs / 1000000000;
        pair.realNsec = static_cast<int32_t>(realNs % 1000000000);
        converter.takePair(pair);
    };
    for (int i = 0; i < 20; ++i) advance(500000000);
    EXPECT_NEAR(converter.nsPerCount() / nominal, 1.0, 1e-6);
    rate = nominal * (1 + 50e-6);
    for (int i = 0; i < 40; ++i) advance(500000000);  // 20 s: more than two windows
    EXPECT_NEAR(converter.nsPerCount() / rate, 1.0, 2e-6);

    pair.count += 24000000ull * 3600;  // an hour of counts with no monotonic time
    converter.takePair(pair);
    EXPECT_NEAR(converter.nsPerCount() / rate, 1.0, 2e-6) << "the jump spoilt the rate";
    for (int i = 0; i < 4; ++i) advance(500000000);
    EXPECT_NEAR(converter.nsPerCount() / rate, 1.0, 2e-6);
}

}  // namespace
