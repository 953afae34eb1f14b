// Figures that need a process of their own:
//
//   can_tulk_probe instructions [polls [R N [info|warn]]]
//                                         read polls (default R=16, N=64, level info) for
//                                         callgrind: run it under valgrind --tool=callgrind
//                                         --toggle-collect=pollOnce and divide the
//                                         instruction count by the polls; at warn the info
//                                         lines are filtered out
//   can_tulk_probe line [bursts]          bursts of 256 info lines for callgrind, counted with
//                                         --toggle-collect=logBurst (the usual 71-byte line)
//
// The polls and the bursts are marked for the instruction count under qemu-arm
// (bench/InsnMarks.h, bench/scripts/bench-instructions). Both modes wait for the logging thread
// after every poll or burst and report the lines it dropped (dropped=) and the bytes it wrote to
// the log file from the first counted call on (log_bytes=, the file's size: counting its lines
// would add work that grows with the run): bench/scripts/bench-instructions counts the whole
// process as the difference of two run lengths, which holds only when every line of both runs
// was written.
//   can_tulk_probe drain [rounds]         rounds of 640 info lines written by the drain thread
//                                         (drainrig::drainRound) for callgrind: count its work
//                                         with --toggle-collect='*Drain::once*'
//   can_tulk_probe memory [points]        resident and heap bytes of the component with an
//                                         item index of that many points (default 10000)
//
// Prints key=value lines on standard error (standard output goes to /dev/null here).
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "BenchEnv.h"
#include "DrainRig.h"
#include "InsnMarks.h"
#include "LogMeter.h"
#include "PollRig.h"
#include "service/impl/Log.h"
#include "service/impl/ProtocolImpl.h"
#include "tests/support/Fixture.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_clock.h"

namespace {

double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

__attribute__((noinline)) PollRig::Cost pollOnce(PollRig& rig) { return rig.poll(); }

constexpr int kBurstLines = 256;

// The plug-in's own call (CT_LOG_I), as its info lines make it.
__attribute__((noinline)) void logBurst() {
    for (int i = 0; i < kBurstLines; ++i)
        CT_LOG_I("Converted Parameter ID: 0x%x", 0x30000u + (static_cast<unsigned>(i) & 0xFFu));
}

int lines(int bursts) {
    IUnknown* c = CreateInstance();
    elog_flush();
    const uint32_t droppedBefore = elog_get_dropped();
    const long long fileBefore = logmeter::fileSize();
    double cpu = 0;
    for (int i = 0; i < bursts; ++i) {
        const double t0 = threadCpuNs();
        insnmarks::start();
        logBurst();
        insnmarks::stop();
        cpu += threadCpuNs() - t0;
        elog_flush();
    }
    std::fprintf(stderr,
                 "lines=%d\ndropped=%u\nlog_bytes=%lld\ncaller_cpu_ns_per_line=%.1f\n"
                 "clock_source=%s\n",
                 bursts * kBurstLines, elog_get_dropped() - droppedBefore,
                 logmeter::fileSize() - fileBefore, cpu / (bursts * kBurstLines),
                 elog_clock_source_name(elog_clock_choice().source));
    c->release();
    return 0;
}

int instructions(int polls, int registers, int points, uint8_t level) {
    const benchenv::FilterLevel filter(level);
    PollRig rig(registers, points);
    for (int i = 0; i < 3; ++i) {
        rig.poll();
        elog_flush();
    }
    int sum = 0;
    double cpu = 0;
    const uint32_t droppedBefore = elog_get_dropped();
    const long long fileBefore = logmeter::fileSize();
    for (int i = 0; i < polls; ++i) {
        insnmarks::start();
        const PollRig::Cost cost = pollOnce(rig);
        insnmarks::stop();
        sum += cost.result;
        cpu += cost.callerNs;
        elog_flush();  // each poll starts with an empty buffer
    }
    // A poll logs more than the buffer holds; the lines it drops are cheap, and how many
    // depends on how far the drain thread gets meanwhile, so the count is printed too.
    const uint32_t dropped = elog_get_dropped() - droppedBefore;
    std::fprintf(stderr,
                 "polls=%d\nregisters=%d\npoints=%d\nlevel=%s\nresult_sum=%d\n"
                 "dropped_per_poll=%u\ndropped=%u\nlog_bytes=%lld\ncaller_cpu_us_per_poll=%.1f\n",
                 polls, registers, points, level == ELOG_LVL_WARN ? "warn" : "info", sum,
                 dropped / static_cast<unsigned>(polls), dropped,
                 logmeter::fileSize() - fileBefore, cpu / polls / 1e3);
    return 0;
}

int drain(int rounds) {
    IUnknown* c = CreateInstance();
    double wall = 0, cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        const drainrig::Round r = drainrig::drainRound();
        if (!r.ok) {
            std::fprintf(stderr, "probe: the buffer overflowed\n");
            return 1;
        }
        wall += r.wallNs;
        cpu += r.drainCpuNs;
    }
    const double lines = static_cast<double>(rounds) * drainrig::kDrainLines;
    std::fprintf(stderr, "rounds=%d\nlines=%.0f\ndrain_ns_per_line=%.1f\ndrain_cpu_ns_per_line=%.1f\n",
                 rounds, lines, wall / lines, cpu / lines);
    c->release();
    return 0;
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

long heapBytes() { return static_cast<long>(mallinfo2().uordblks); }

int memory(int points) {
    const long rss0 = residentBytes();
    TestBus bus;
    const int perDevice = PollRig::kPointsPerDevice;
    for (int d = 0; d * perDevice < points; ++d) {
        char station[16];
        std::snprintf(station, sizeof station, "%x", d + 1);
        Device& dev = bus.addDevice("bms" + std::to_string(d + 1), station);
        for (int i = 0; i < perDevice && d * perDevice + i < points; ++i) {
            char address[16];
            std::snprintf(address, sizeof address, "%x", i);
            Item& it = bus.addItem(dev, {{"起始地址", address}, {"数据类型", "I"}, {"字节序", "BA"}});
            if (d == 0) bus.packet.items.push_back(&it);
        }
    }
    const long rssHost = residentBytes();

    ProtocolImpl* c = static_cast<ProtocolImpl*>(CreateInstance());
    c->m_gpioValuePath = benchenv::gpioValuePath();
    c->m_state = 3;
    c->m_allocDone = 1;
    elog_flush();
    const long rssComponent = residentBytes();
    const long heapComponent = heapBytes();

    uint8_t frame[12] = {};
    int32_t len = 0;
    c->onRead(&bus.devices.front(), &bus.packet, bus.packet.items.front(), frame, len);
    elog_flush();
    const long rssIndexed = residentBytes();
    const long heapIndexed = heapBytes();

    size_t indexed = 0;
    for (const auto& channel : c->m_tmpItems) indexed += channel.second.size();

    std::fprintf(stderr,
                 "points=%d\nindexed=%zu\nsizeof_ProtocolImpl=%zu\n"
                 "rss_start=%ld\nrss_host_objects=%ld\nrss_component_and_logging=%ld\n"
                 "rss_after_index=%ld\nindex_heap_bytes=%ld\nindex_heap_bytes_per_item=%.1f\n"
                 "index_rss_bytes=%ld\nindex_rss_bytes_per_item=%.1f\n"
                 "logging_and_component_rss_bytes=%ld\n",
                 points, indexed, sizeof(ProtocolImpl), rss0, rssHost, rssComponent, rssIndexed,
                 heapIndexed - heapComponent,
                 static_cast<double>(heapIndexed - heapComponent) / points,
                 rssIndexed - rssComponent,
                 static_cast<double>(rssIndexed - rssComponent) / points,
                 rssComponent - rssHost);
    c->release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (benchenv::refuseUnlessIsolated(argv[0])) return 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode != "instructions" && mode != "line" && mode != "memory" && mode != "drain") {
        std::fprintf(stderr,
                     "usage: %s instructions [polls [R N [info|warn]]] | line [bursts] | "
                     "drain [rounds] | memory [points]\n",
                     argv[0]);
        return 2;
    }
    benchenv::prepare();
    if (mode == "instructions") {
        const int registers = argc > 4 ? std::atoi(argv[3]) : 16;
        const int points = argc > 4 ? std::atoi(argv[4]) : 64;
        const bool warn = argc > 5 && std::string(argv[5]) == "warn";
        return instructions(count > 0 ? count : 100, registers, points,
                            warn ? ELOG_LVL_WARN : ELOG_LVL_INFO);
    }
    if (mode == "line") return lines(count > 0 ? count : 20);
    if (mode == "drain") return drain(count > 0 ? count : 20);
    return memory(count > 0 ? count : 10000);
}
