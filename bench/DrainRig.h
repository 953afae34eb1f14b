// The drain thread's round, shared by the benchmarks and the probe: the usual line stored
// kDrainLines times while the drain thread stands still (its outputs take nothing: the
// benchmark holds the semaphore and makes the console a full pipe), then timed from their
// release to the last byte written.
//
// The line is the plug-in's usual shape, 71 bytes with its newline:
//
//   I/can_tulk [2024-05-06 07:08:09.123456] Converted Parameter ID: 0x300ab\n
#pragma once

#include <fcntl.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "service/impl/Log.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_port_config.h"

namespace drainrig {

constexpr int kDrainLines = 640;  // 45 KB: as much as the 51200-byte buffer holds at once
constexpr const char* kMessageFormat = "Converted Parameter ID: 0x%x";

inline unsigned argumentOf(int i) { return 0x30000u + (static_cast<unsigned>(i) & 0xFFu); }

// The plug-in's own call: CT_LOG_I, recorded at the call and formatted by the drain thread.
inline void elogLine(int i) { CT_LOG_I("Converted Parameter ID: 0x%x", argumentOf(i)); }

// Both outputs held, so that the drain thread takes no more records and the buffer stays
// full: the log file's semaphore taken by the benchmark, and standard output a full pipe
// that nobody reads (while either output takes lines, the drain thread goes on with it).
// Released, the pipe is closed, which ends the drain thread's wait for it.
class OutputsHold {
public:
    OutputsHold() : id_(semget(elog_port_config().semKey, 1, 0666)) {
        op(-1);
        if (pipe(pipe_) != 0) return;
        fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        static const char kFill[4096] = {};
        while (write(pipe_[1], kFill, sizeof kFill) > 0) {
        }
        fcntl(pipe_[1], F_SETFL, 0);
        console_ = dup(STDOUT_FILENO);
        dup2(pipe_[1], STDOUT_FILENO);
    }
    ~OutputsHold() {
        if (console_ >= 0) {
            dup2(console_, STDOUT_FILENO);
            close(console_);
            close(pipe_[0]);
            close(pipe_[1]);
        }
        op(+1);
    }
    bool held() const { return id_ >= 0 && console_ >= 0; }

private:
    void op(short delta) {
        if (id_ < 0) return;
        sembuf b{0, delta, SEM_UNDO};
        if (semop(id_, &b, 1) != 0) std::perror("bench: semop on the log file semaphore");
    }
    int id_;
    int pipe_[2] = {-1, -1};
    int console_ = -1;
};

inline double cpuNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One round: the nanoseconds from the release of the outputs to the last byte written (two
// wake-ups included: the drain thread's from its outputs, this thread's from elog_flush), and
// the CPU time the other threads of the process (the drain thread) spent meanwhile. `ok` is
// false when the buffer overflowed (fewer lines per round needed).
struct Round {
    double wallNs = 0;
    double drainCpuNs = 0;
    bool ok = false;
};

inline Round drainRound() {
    using Clock = std::chrono::steady_clock;
    elog_flush();
    const uint32_t droppedBefore = elog_get_dropped();
    Clock::time_point t0;
    double process0, thread0;
    {
        OutputsHold hold;
        elogLine(0);  // the drain thread takes this line and waits for its outputs
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 1; i < kDrainLines; ++i) elogLine(i);
        process0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        thread0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        t0 = Clock::now();
    }
    elog_flush();
    Round r;
    r.wallNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    r.drainCpuNs = (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - process0) - (cpuNs(CLOCK_THREAD_CPUTIME_ID) - thread0);
    r.ok = elog_get_dropped() == droppedBefore;
    return r;
}

}  // namespace drainrig
