// The time source's costs, side by side in one run: the count a caller reads
// (elog_clock_read, with the source the set-up chose on this machine) against the system
// clock the caller reads today (clock_gettime(CLOCK_REALTIME)); and the drain's side, a pair
// per batch and the conversion of a count per line.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "util/easylogger/port/elog_clock.h"
#include "util/easylogger/src/elog_clock_convert.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReads = 1000;

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_ClockRead(benchmark::State& state) {
    elog_clock_setup();
    double counter = 0, realtime = 0;
    long long reads = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(elog_clock_read());
        const double ns = nsSince(t0);
        counter += ns;
        t0 = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            benchmark::DoNotOptimize(now);
        }
        realtime += nsSince(t0);
        reads += kReads;
        state.SetIterationTime(ns * 1e-9);
    }
    state.SetLabel(elog_clock_source_name(elog_clock_choice().source));
    state.counters["read_ns"] = counter / static_cast<double>(reads);
    state.counters["realtime_ns"] = realtime / static_cast<double>(reads);
    state.counters["x_realtime"] = counter / realtime;
}
BENCHMARK(BM_ClockRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A batch of the drain: one pair, then 57 counts (a 4 KiB batch of 71-byte lines) converted.
void BM_ClockConvert(benchmark::State& state) {
    elog_clock_setup();
    ElogClockConverter converter(elog_clock_choice());
    ElogStamp counts[57];
    for (ElogStamp& c : counts) c = elog_clock_read();
    double pair = 0, convert = 0;
    long long batches = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        converter.takePair();
        pair += nsSince(t0);
        t0 = Clock::now();
        for (const ElogStamp c : counts) benchmark::DoNotOptimize(converter.toWall(c));
        convert += nsSince(t0);
        ++batches;
        state.SetIterationTime((pair + convert) / static_cast<double>(batches) * 1e-9);
    }
    state.SetLabel(elog_clock_source_name(elog_clock_choice().source));
    state.counters["pair_ns"] = pair / static_cast<double>(batches);
    state.counters["line_ns"] = convert / static_cast<double>(batches * 57);
}
BENCHMARK(BM_ClockConvert)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
