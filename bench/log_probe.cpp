// Logging figures that need a process of their own (the component's usual set-up, inside
// tests/isolate):
//
//   can_tulk_log_probe syscalls [polls [go-file]]
//                                          paced read polls R=16, N=16 (798 info lines each) for
//                                          strace -p of the calling thread alone (the drain
//                                          thread runs untraced): it prints its thread id and
//                                          waits for go-file; its system calls between the two
//                                          getppid() markers are the logging's, apart from the
//                                          pacing's own clock_nanosleep
//   can_tulk_log_probe latency [groups]   info lines in groups with pauses of 0.2 ms to 1.2 s
//                                          between them; standard output is a pipe read by a
//                                          thread that takes the time each line arrives: p50,
//                                          p99 and the largest delay from the call to the console
//   can_tulk_log_probe idle [seconds]     CPU time of the process while it logs nothing, right
//                                          after a line (the drain thread's naps and its sleep)
//
// Prints key=value lines on standard error.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnv.h"
#include "PollRig.h"
#include "service/impl/Log.h"
#include "util/easylogger/inc/elog.h"

namespace {

long long nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

int syscalls(int polls, const char* goFile) {
    PollRig rig(16, 16);
    elog_flush();
    std::fprintf(stderr, "caller_tid=%ld\n", static_cast<long>(syscall(SYS_gettid)));
    for (int i = 0; goFile && access(goFile, F_OK) != 0 && i < 3000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint32_t dropped = elog_get_dropped();
    getppid();  // marker: the count starts
    for (int i = 0; i < polls; ++i) rig.poll(true);
    getppid();  // marker: the count ends
    elog_flush();
    std::fprintf(stderr, "polls=%d\nlines_per_poll=798\ndropped=%u\n", polls,
                 elog_get_dropped() - dropped);
    return 0;
}

int latency(int groups) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    std::vector<long long> delays;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string pending;
        char chunk[8192];
        ssize_t n;
        while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
            const long long arrived = nowNs();
            pending.append(chunk, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                const size_t at = pending.find("] latency t=", start);
                if (at != std::string::npos && at < nl)
                    delays.push_back(arrived - std::atoll(pending.c_str() + at + 12));
            }
            pending.erase(0, start);
        }
        done = true;
    });
    std::fflush(stdout);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    IUnknown* component = CreateInstance();
    // Pauses: mostly those of a poll (well under the drain thread's naps), some longer than
    // its short naps, a few longer than a second (it sleeps, and the next line posts).
    unsigned seed = 12345;
    int lines = 0;
    for (int g = 0; g < groups; ++g) {
        seed = seed * 1103515245u + 12345u;
        const int kind = static_cast<int>(seed >> 16) % 100;
        const long pauseUs = kind < 80 ? 200 + kind * 20 : kind < 97 ? 5000 + kind * 100 : 1200000;
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        const int count = 1 + static_cast<int>(seed >> 8) % 150;
        for (int i = 0; i < count; ++i) CT_LOG_I("latency t=%lld", nowNs());
        lines += count;
    }
    elog_flush();
    component->release();
    const uint32_t dropped = elog_get_dropped();
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);  // closes the pipe's last writer
    reader.join();
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) {
        return delays.empty() ? 0.0 : delays[static_cast<size_t>(q * (delays.size() - 1))] / 1e6;
    };
    std::fprintf(stderr,
                 "latency_lines=%d\nlatency_received=%zu\nlatency_dropped=%u\nlatency_p50_ms=%.3f\nlatency_p99_ms=%.3f\n"
                 "latency_max_ms=%.3f\n",
                 lines, delays.size(), dropped, at(0.5), at(0.99), at(1.0));
    return delays.size() == static_cast<size_t>(lines) ? 0 : 1;
}

int idle(int seconds) {
    IUnknown* component = CreateInstance();
    CT_LOG_I("the last line before the idle time");
    elog_flush();
    const double cpu0 = processCpuNs();
    const long long t0 = nowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = processCpuNs() - cpu0;
    const double wall = static_cast<double>(nowNs() - t0);
    component->release();
    std::fprintf(stderr, "idle_seconds=%d\nidle_cpu_us=%.1f\nidle_cpu_pct_of_core=%.4f\n", seconds,
                 cpu / 1e3, 100.0 * cpu / wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (benchenv::refuseUnlessIsolated(argv[0])) return 2;
    benchenv::prepare();
    const std::string mode = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "syscalls") return syscalls(n > 0 ? n : 13, argc > 3 ? argv[3] : nullptr);
    if (mode == "latency") return latency(n > 0 ? n : 400);
    if (mode == "idle") return idle(n > 0 ? n : 10);
    std::fprintf(stderr, "usage: %s syscalls [polls] | latency [groups] | idle [seconds]\n", argv[0]);
    return 2;
}
