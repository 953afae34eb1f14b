// A whole read poll after allocation, with logging on, against the time the same poll takes
// on the bus; and one write.
//
// Manual time is the calling thread's CPU time for the poll's calls. The drain thread's share
// shows in proc_cpu_us: the process's CPU time from the poll's first call until its last log
// byte is written.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

#include "LogMeter.h"
#include "PollRig.h"
#include "elog.h"

namespace {

double cpuNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// paced: the calls come at the pace of the bus, so the drain thread catches up and sleeps
// between them as it does on a real bus, and every call's first line wakes it.
void runPolls(benchmark::State& state, bool paced) {
    const int registers = static_cast<int>(state.range(0));
    const int points = static_cast<int>(state.range(1));
    PollRig rig(registers, points);
    const logmeter::Lines lines = logmeter::count([&] { rig.poll(paced); });

    double caller = 0, process = 0;
    long long polls = 0;
    for (auto _ : state) {
        elog_flush();
        const double p0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        const double t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        benchmark::DoNotOptimize(rig.poll(paced));
        const double t1 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        elog_flush();
        const double p1 = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        caller += t1 - t0;
        process += p1 - p0;
        ++polls;
        state.SetIterationTime((t1 - t0) * 1e-9);
    }
    const double cpuUs = caller / static_cast<double>(polls) / 1e3;
    const double procUs = process / static_cast<double>(polls) / 1e3;
    const double bits = rig.busBits();
    const double bus500Us = bits / 0.5;  // 500 kbit/s: 2 us per bit
    const double bus1MUs = bits / 1.0;
    state.counters["R"] = registers;
    state.counters["N"] = points;
    state.counters["cpu_us"] = cpuUs;
    state.counters["proc_cpu_us"] = procUs;
    state.counters["bus500_us"] = bus500Us;
    state.counters["bus1M_us"] = bus1MUs;
    state.counters["pct500"] = 100.0 * cpuUs / bus500Us;
    state.counters["pct1M"] = 100.0 * cpuUs / bus1MUs;
    state.counters["proc_pct500"] = 100.0 * procUs / bus500Us;
    state.counters["lines"] = static_cast<double>(lines.written + lines.dropped);
    state.counters["dropped"] = static_cast<double>(lines.dropped);
}

void BM_Poll(benchmark::State& state) { runPolls(state, true); }
BENCHMARK(BM_Poll)
    ->ArgNames({"R", "N"})
    ->ArgsProduct({{1, 4, 16, 64}, {16, 64, 512}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchenv::smokeRun() ? 3 : 300);

// The same calls back to back, as fast as the host can make them: the drain thread is
// asleep only at the start of each poll.
void BM_PollBackToBack(benchmark::State& state) { runPolls(state, false); }
BENCHMARK(BM_PollBackToBack)
    ->ArgNames({"R", "N"})
    ->Args({16, 16})
    ->Args({16, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One write of "258" to an "I"/"BA" point with its packet, as the host writes a set point.
void BM_OnWrite(benchmark::State& state) {
    PollRig rig(1, 16);
    Device& device = rig.polledDevice();
    Item* item = device.items.front();
    Packet& packet = rig.bus().packet;
    uint8_t frame[12] = {};
    auto write = [&] {
        int32_t len = 0;
        return rig.component().onWrite(&device, &packet, item, frame, len, "258", 0);
    };
    const logmeter::Lines lines = logmeter::count(write);
    double caller = 0;
    long long writes = 0;
    for (auto _ : state) {
        elog_flush();
        const double t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        benchmark::DoNotOptimize(write());
        const double t1 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        caller += t1 - t0;
        ++writes;
        state.SetIterationTime((t1 - t0) * 1e-9);
    }
    state.counters["cpu_us"] = caller / static_cast<double>(writes) / 1e3;
    state.counters["lines"] = static_cast<double>(lines.written + lines.dropped);
}
BENCHMARK(BM_OnWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
