// A whole read poll after allocation against the time the same poll takes on the bus, at the
// default level and with the info lines filtered out (warn: the protocol's own cost); and
// one write.
//
// Caller CPU is the calling thread's CPU time inside the plug-in's calls only (PollRig::poll):
// the sleeps that stand for the bus between the calls are the host's, not the plug-in's.
// Process CPU adds what every other thread (the logging thread) spent meanwhile, up to the
// poll's last log byte written.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "LogMeter.h"
#include "PollRig.h"
#include "util/easylogger/inc/elog.h"

namespace {

double processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

uint8_t levelOf(const benchmark::State& state) {
    return state.range(2) != 0 ? ELOG_LVL_WARN : ELOG_LVL_INFO;
}

void report(benchmark::State& state, const PollRig& rig, const logmeter::Lines& lines,
            double callerNs, double processNs, long long polls) {
    const double cpuUs = callerNs / static_cast<double>(polls) / 1e3;
    const double procUs = processNs / static_cast<double>(polls) / 1e3;
    const double bits = rig.busBits();
    const double bus500Us = bits / 0.5;  // 500 kbit/s: 2 us per bit
    const double bus1MUs = bits / 1.0;
    state.counters["R"] = rig.registers();
    state.counters["N"] = static_cast<double>(state.range(1));
    state.counters["warn"] = static_cast<double>(state.range(2));
    state.counters["cpu_us"] = cpuUs;
    state.counters["proc_cpu_us"] = procUs;
    state.counters["bus500_us"] = bus500Us;
    state.counters["bus1M_us"] = bus1MUs;
    state.counters["pct500"] = 100.0 * cpuUs / bus500Us;
    state.counters["pct1M"] = 100.0 * cpuUs / bus1MUs;
    state.counters["proc_pct500"] = 100.0 * procUs / bus500Us;
    state.counters["lines"] = static_cast<double>(lines.written + lines.dropped);
    state.counters["dropped"] = static_cast<double>(lines.dropped);
    state.counters["clock_ns"] = PollRig::clockCostNs();
}

// Every poll starts with the drain thread asleep and an empty buffer (paced: the calls come
// at the pace of the bus, so the drain thread catches up and sleeps between them, and every
// call's first line wakes it). Back to back: the same calls at once.
void runIsolatedPolls(benchmark::State& state, bool paced) {
    const benchenv::FilterLevel level(levelOf(state));
    PollRig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const logmeter::Lines lines = logmeter::count([&] { rig.poll(paced); });

    double caller = 0, process = 0;
    long long polls = 0;
    for (auto _ : state) {
        elog_flush();
        const double p0 = processCpuNs();
        const double t0 = PollRig::threadCpuNs();
        const PollRig::Cost cost = rig.poll(paced);
        benchmark::DoNotOptimize(cost.result);
        elog_flush();
        const double others = (processCpuNs() - p0) - (PollRig::threadCpuNs() - t0);
        caller += cost.callerNs;
        process += cost.callerNs + others;
        ++polls;
        state.SetIterationTime(cost.callerNs * 1e-9);
    }
    report(state, rig, lines, caller, process, polls);
}

void BM_Poll(benchmark::State& state) { runIsolatedPolls(state, true); }
BENCHMARK(BM_Poll)
    ->ArgNames({"R", "N", "warn"})
    ->ArgsProduct({{1, 4, 16, 64}, {16, 64, 512}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchenv::smokeRun() ? 3 : 300);

// Polls that follow each other at the bus's pace, as a host polls one station after another:
// the logging thread is not waited for between them, so it may still be writing the last
// poll's lines when the next one starts. Process CPU is taken over the whole run, up to the
// last line written.
void BM_PollStream(benchmark::State& state) {
    const benchenv::FilterLevel level(levelOf(state));
    PollRig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const logmeter::Lines lines = logmeter::count([&] { rig.poll(true); });

    double caller = 0;
    long long polls = 0;
    elog_flush();
    const double p0 = processCpuNs();
    const double t0 = PollRig::threadCpuNs();
    for (auto _ : state) {
        const PollRig::Cost cost = rig.poll(true);
        benchmark::DoNotOptimize(cost.result);
        caller += cost.callerNs;
        ++polls;
        state.SetIterationTime(cost.callerNs * 1e-9);
    }
    elog_flush();
    const double others = (processCpuNs() - p0) - (PollRig::threadCpuNs() - t0);
    report(state, rig, lines, caller, caller + others, polls);
}
BENCHMARK(BM_PollStream)
    ->ArgNames({"R", "N", "warn"})
    ->ArgsProduct({{16}, {16, 64}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchenv::smokeRun() ? 3 : 300);

void BM_PollBackToBack(benchmark::State& state) { runIsolatedPolls(state, false); }
BENCHMARK(BM_PollBackToBack)
    ->ArgNames({"R", "N", "warn"})
    ->ArgsProduct({{16}, {16, 64}, {0, 1}})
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
        const double t0 = PollRig::threadCpuNs();
        benchmark::DoNotOptimize(write());
        const double t1 = PollRig::threadCpuNs();
        caller += t1 - t0;
        ++writes;
        state.SetIterationTime((t1 - t0) * 1e-9);
    }
    state.counters["cpu_us"] = caller / static_cast<double>(writes) / 1e3;
    state.counters["lines"] = static_cast<double>(lines.written + lines.dropped);
}
BENCHMARK(BM_OnWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
