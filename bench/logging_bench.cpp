// The caller's cost of one info line and the drain thread's throughput, each measured side
// by side with its floor (and, for the caller, with spdlog's asynchronous logger) in the same
// benchmark, interleaved round by round, so that the ratios come from one run on one
// machine even when the machine is shared.
//
// The line is the plug-in's usual shape, 71 bytes with its newline:
//
//   I/can_tulk [2024-05-06 07:08:09.123456] Converted Parameter ID: 0x300ab\n
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/sem.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "BenchEnv.h"
#include "DrainRig.h"
#include "service/impl/Log.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_port_config.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 256;        // lines per burst: about a third of the buffer
using drainrig::argumentOf;
using drainrig::elogLine;
using drainrig::OutputsHold;
using drainrig::kDrainLines;
constexpr size_t kPiece = ELOG_ASYNC_LINE_OUTPUT_MAX;
constexpr auto kSettle = std::chrono::microseconds(300);  // long enough for a worker to sleep

const char* const kTimeText = "2024-05-06 07:08:09.123456";

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

inline void floorLine(int i) {
    char line[ELOG_LINE_BUF_SIZE];
    std::snprintf(line, sizeof line, "I/can_tulk [%s] Converted Parameter ID: 0x%x\n", kTimeText,
                  argumentOf(i));
    benchmark::DoNotOptimize(line);
    benchmark::ClobberMemory();
}

spdlog::logger& spdlogAsync() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        spdlog::init_thread_pool(8192, 1);
        // spdlog's counterpart of the plug-in's file sink: 10 MiB, five rotated files.
        auto l = spdlog::create_async<spdlog::sinks::rotating_file_sink_mt>(
            "compare", benchenv::path("spdlog.out"), 10 * 1024 * 1024, 5);
        l->set_pattern("I/can_tulk [%Y-%m-%d %H:%M:%S.%f] %v");
        l->set_level(spdlog::level::info);
        return l;
    }();
    return *logger;
}

inline void spdlogLine(int i) {
    spdlogAsync().info("Converted Parameter ID: 0x{:x}", argumentOf(i));
}

void spdlogDrained() {
    while (spdlog::thread_pool()->queue_size() > 0) std::this_thread::yield();
}

struct Sums {
    double elog = 0, floor = 0, spdlog = 0;
    long long lines = 0;
};

void report(benchmark::State& state, const Sums& s) {
    const double n = static_cast<double>(s.lines);
    state.counters["elog_ns"] = s.elog / n;
    state.counters["floor_ns"] = s.floor / n;
    state.counters["spdlog_ns"] = s.spdlog / n;
    state.counters["x_floor"] = s.elog / s.floor;
    state.counters["x_spdlog"] = s.elog / s.spdlog;
}

// Bursts: the first line of a burst wakes the drain thread, which then writes while the
// caller goes on logging on its own core. Manual time: one burst; counters: one line.
void BM_InfoLineBurst(benchmark::State& state) {
    spdlogAsync();
    Sums s;
    for (auto _ : state) {
        elog_flush();
        spdlogDrained();
        auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) floorLine(i);
        s.floor += nsSince(t0);

        t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) spdlogLine(i);
        s.spdlog += nsSince(t0);

        t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) elogLine(i);
        const double ns = nsSince(t0);
        s.elog += ns;
        s.lines += kBurst;
        state.SetIterationTime(ns * 1e-9);
    }
    elog_flush();
    report(state, s);
}
BENCHMARK(BM_InfoLineBurst)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One line while the drain thread sleeps: the caller pays the wake-up, as spdlog's does.
// Both workers have slept the same time before their line, and they take turns going first.
void BM_InfoLineIsolated(benchmark::State& state) {
    spdlogAsync();
    Sums s;
    int i = 0;
    for (auto _ : state) {
        elog_flush();
        spdlogDrained();
        std::this_thread::sleep_for(kSettle);
        auto t0 = Clock::now();
        floorLine(i);
        s.floor += nsSince(t0);

        double ns = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + i) % 2 == 0) {
                t0 = Clock::now();
                spdlogLine(i);
                s.spdlog += nsSince(t0);
            } else {
                t0 = Clock::now();
                elogLine(i);
                ns = nsSince(t0);
                s.elog += ns;
            }
        }
        s.lines += 1;
        ++i;
        state.SetIterationTime(ns * 1e-9);
    }
    elog_flush();
    report(state, s);
}
// Each round sleeps so that both workers are asleep; a fixed number of rounds keeps the run
// to a few seconds (a handful in the smoke run).
BENCHMARK(BM_InfoLineIsolated)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(benchenv::smokeRun() ? 10 : 3000);

// The floor of any wake-up: sem_post to a thread asleep in sem_wait, nothing else. What a
// line costs when the drain thread sleeps is mostly this (and spdlog pays it too).
void BM_WakeFloor(benchmark::State& state) {
    static sem_t wake;
    static std::atomic<long> woken{0};
    static const bool started = [] {
        sem_init(&wake, 0, 0);
        std::thread([] {
            for (;;) {
                while (sem_wait(&wake) != 0) {
                }
                ++woken;
            }
        }).detach();
        return true;
    }();
    (void)started;
    double ns = 0;
    long long posts = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kSettle);
        const auto t0 = Clock::now();
        sem_post(&wake);
        const double one = nsSince(t0);
        ns += one;
        ++posts;
        state.SetIterationTime(one * 1e-9);
    }
    state.counters["wake_ns"] = ns / static_cast<double>(posts);
}
BENCHMARK(BM_WakeFloor)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(benchenv::smokeRun() ? 10 : 3000);

// The same bursts while the drain thread stands still (its outputs take nothing): what the
// caller's own work costs, without the drain thread touching the lock, the buffer and the
// semaphore.
void BM_InfoLineDrainStopped(benchmark::State& state) {
    double ns = 0;
    long long lines = 0;
    for (auto _ : state) {
        elog_flush();
        {
            OutputsHold hold;
            elogLine(0);  // the drain thread takes it and waits for its outputs
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto t0 = Clock::now();
            for (int i = 0; i < kBurst; ++i) elogLine(i);
            const double burst = nsSince(t0);
            ns += burst;
            lines += kBurst;
            state.SetIterationTime(burst * 1e-9);
        }
    }
    elog_flush();
    state.counters["elog_ns"] = ns / static_cast<double>(lines);
}
BENCHMARK(BM_InfoLineDrainStopped)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Lines a full buffer drops, next to the cost of a line that is stored.
void BM_InfoLineDropped(benchmark::State& state) {
    elog_flush();
    double stored = 0;
    long long storedLines = 0;
    {
        auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) elogLine(i);
        stored = nsSince(t0);
        storedLines = kBurst;
    }
    elog_flush();
    double dropped = 0;
    long long droppedLines = 0;
    {
        OutputsHold hold;
        if (!hold.held()) {
            state.SkipWithError("log file semaphore not found");
            return;
        }
        // Fill until a line is dropped; the drain thread may still take one batch before it
        // finds that no output takes it, so fill again once it surely has.
        for (int round = 0; round < 2; ++round) {
            const uint32_t start = elog_get_dropped();
            for (int i = 0; i < 100000 && elog_get_dropped() == start; ++i) elogLine(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const uint32_t before = elog_get_dropped();
        for (auto _ : state) {
            auto t0 = Clock::now();
            for (int i = 0; i < kBurst; ++i) elogLine(i);
            const double ns = nsSince(t0);
            dropped += ns;
            droppedLines += kBurst;
            state.SetIterationTime(ns * 1e-9);
        }
        const long long seen = static_cast<long long>(elog_get_dropped() - before);
        if (seen < droppedLines) {
            std::fprintf(stderr, "bench: %lld of %lld lines dropped\n", seen, droppedLines);
            state.SkipWithError("lines were stored");
        }
    }
    elog_flush();
    state.counters["dropped_ns"] = dropped / static_cast<double>(droppedLines);
    state.counters["stored_ns"] = stored / static_cast<double>(storedLines);
    state.counters["x_stored"] =
        (dropped / static_cast<double>(droppedLines)) / (stored / static_cast<double>(storedLines));
}
BENCHMARK(BM_InfoLineDropped)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A line that CAN_TULK_LOG_LEVEL leaves out (the level filter set to warn): one load and one
// comparison, its arguments not computed. Per line, next to the floor's.
void BM_InfoLineFiltered(benchmark::State& state) {
    elog_flush();
    const uint8_t level = elog_get_filter_lvl();
    elog_set_filter_lvl(ELOG_LVL_WARN);
    double filtered = 0, floor = 0;
    long long lines = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            elogLine(i);
            benchmark::ClobberMemory();
        }
        const double ns = nsSince(t0);
        filtered += ns;
        t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) floorLine(i);
        floor += nsSince(t0);
        lines += kBurst;
        state.SetIterationTime(ns * 1e-9);
    }
    elog_set_filter_lvl(level);
    state.counters["filtered_ns"] = filtered / static_cast<double>(lines);
    state.counters["floor_ns"] = floor / static_cast<double>(lines);
}
BENCHMARK(BM_InfoLineFiltered)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A warning as the plug-in writes one (CT_LOG_W, elog_output at warn): its caller writes the
// console itself and hands the line to the drain thread for the file, waiting until it is
// written. Each line comes after a pause in which the drain thread naps, as a warning comes
// between polls. Beside it, the floor of a caller that writes both outputs itself (the line
// made by snprintf, one write to the console, the size check and one write to a file on
// tmpfs): what a warning cost before the file was left to the drain thread. Wall time and
// the caller's CPU time per line; the process's CPU adds the drain thread's part.
void BM_WarnLine(benchmark::State& state) {
    const int fd = open(benchenv::path("warn-floor.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    double wall = 0, cpu = 0, process = 0, floorWall = 0, floorCpu = 0;
    long long lines = 0;
    auto cpuNs = [](clockid_t clock) {
        timespec ts;
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    };
    for (auto _ : state) {
        elog_flush();
        std::this_thread::sleep_for(kSettle);
        double p0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID), c0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        auto t0 = Clock::now();
        elog_output(ELOG_LVL_WARN, "can_tulk", __FILE__, __func__, __LINE__,
                    "Converted Parameter ID: 0x%x", argumentOf(static_cast<int>(lines)));
        const double ns = nsSince(t0);
        cpu += cpuNs(CLOCK_THREAD_CPUTIME_ID) - c0;
        elog_flush();
        process += cpuNs(CLOCK_PROCESS_CPUTIME_ID) - p0;
        wall += ns;

        std::this_thread::sleep_for(kSettle);
        c0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        t0 = Clock::now();
        char line[ELOG_LINE_BUF_SIZE];
        const int n = std::snprintf(line, sizeof line, "W/can_tulk [%s] Converted Parameter ID: 0x%x\n",
                                    kTimeText, argumentOf(static_cast<int>(lines)));
        if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0) std::perror("floor write");
        benchmark::DoNotOptimize(lseek(fd, 0, SEEK_END));
        if (write(fd, line, static_cast<size_t>(n)) < 0) std::perror("floor file write");
        floorWall += nsSince(t0);
        floorCpu += cpuNs(CLOCK_THREAD_CPUTIME_ID) - c0;
        ++lines;
        state.SetIterationTime(ns * 1e-9);
    }
    if (fd >= 0) close(fd);
    const double n = static_cast<double>(lines);
    state.counters["wall_us"] = wall / n / 1e3;
    state.counters["cpu_us"] = cpu / n / 1e3;
    state.counters["proc_cpu_us"] = process / n / 1e3;
    state.counters["floor_wall_us"] = floorWall / n / 1e3;
    state.counters["floor_cpu_us"] = floorCpu / n / 1e3;
    state.counters["x_floor_wall"] = wall / floorWall;
}
BENCHMARK(BM_WarnLine)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchenv::smokeRun() ? 10 : 2000);

// The floor of the drain: the same bytes in 508-byte pieces, written with the bare system
// calls the drain thread needs, to standard output and to a file on tmpfs opened for
// appending (seek to its end for the size, write), optionally with the two semaphore
// operations that guard each file write.
class DrainFloor {
public:
    DrainFloor()
        : fd_(open(benchenv::path("floor.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {
        for (int i = 0; i < kDrainLines; ++i) {
            char line[ELOG_LINE_BUF_SIZE];
            const int n = std::snprintf(line, sizeof line,
                                        "I/can_tulk [%s] Converted Parameter ID: 0x%x\n",
                                        kTimeText, argumentOf(i));
            bytes_.append(line, static_cast<size_t>(n));
        }
        sem_ = semget(elog_port_config().semKey, 1, 0666);
    }
    ~DrainFloor() {
        if (fd_ >= 0) close(fd_);
    }

    void run(bool withLock) {
        off_t end = 0;
        for (size_t at = 0; at < bytes_.size(); at += kPiece) {
            const size_t n = bytes_.size() - at < kPiece ? bytes_.size() - at : kPiece;
            const char* piece = bytes_.data() + at;
            if (write(STDOUT_FILENO, piece, n) < 0) std::perror("floor write");
            if (withLock) semOp(-1);
            end = lseek(fd_, 0, SEEK_END);
            benchmark::DoNotOptimize(end);
            if (write(fd_, piece, n) < 0) std::perror("floor file write");
            if (withLock) semOp(+1);
        }
        // Keep the tmpfs file small: the size check is what matters, not the size.
        if (end > (64 << 20) && ftruncate(fd_, 0) != 0) std::perror("floor truncate");
    }

private:
    void semOp(short delta) {
        if (sem_ < 0) return;
        sembuf b{0, delta, SEM_UNDO};
        semop(sem_, &b, 1);
    }
    int fd_;
    std::string bytes_;
    int sem_ = -1;
};

// Lines per second the drain thread writes. The buffer is filled while the drain thread
// stands still (its outputs take nothing), so the clock runs from the moment it may go on
// until its last byte is written, with no caller in its way.
void BM_Drain(benchmark::State& state) {
    DrainFloor floor;
    double drain = 0, drainCpu = 0, bare = 0, locked = 0;
    long long rounds = 0;
    for (auto _ : state) {
        const drainrig::Round round = drainrig::drainRound();
        const double ns = round.wallNs;
        if (!round.ok) {
            state.SkipWithError("the buffer overflowed: fewer lines per round needed");
            break;
        }
        drain += ns;
        drainCpu += round.drainCpuNs;

        auto t1 = Clock::now();
        floor.run(false);
        bare += nsSince(t1);
        t1 = Clock::now();
        floor.run(true);
        locked += nsSince(t1);
        ++rounds;
        state.SetIterationTime(ns * 1e-9);
    }
    const double lines = static_cast<double>(rounds) * kDrainLines;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
    state.counters["drain_lps"] = lines / (drain * 1e-9);
    state.counters["floor_lps"] = lines / (bare * 1e-9);
    state.counters["floor_lock_lps"] = lines / (locked * 1e-9);
    state.counters["x_floor"] = bare / drain;
    state.counters["x_floor_lock"] = locked / drain;
    state.counters["x_floor_cpu"] = bare / drainCpu;  // by the drain thread's CPU time
}
BENCHMARK(BM_Drain)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
