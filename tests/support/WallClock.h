// The wall clock as the logging tests read and step it: CLOCK_REALTIME in nanoseconds, the
// time text of a line back in nanoseconds, and wall clocks for the time source's pairs that a
// test can step without touching the machine's own.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace wallclock {

// How far a line's time may be from the wall clock read around its call.
constexpr int64_t kLineToleranceNs = 20 * 1000;

inline int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

inline int64_t realtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ns(now);
}

// Nanoseconds since the epoch of a local time text "2024-05-06 07:08:09.123456" at `at`; -1
// when there is none.
inline int64_t timeTextNs(const std::string& text, size_t at) {
    tm local = {};
    int usec = 0;
    if (std::sscanf(text.c_str() + at, "%4d-%2d-%2d %2d:%2d:%2d.%6d", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &usec) != 7)
        return -1;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local)) * 1000000000 + static_cast<int64_t>(usec) * 1000;
}

inline int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ns(now);
}

inline void toTimespec(int64_t t, timespec* out) {
    out->tv_sec = static_cast<time_t>(t / 1000000000);
    out->tv_nsec = static_cast<long>(t % 1000000000);
}

// How far the wall clock is ahead of CLOCK_MONOTONIC now: it changes only when the wall clock
// is stepped.
inline int64_t offsetNs() {
    const int64_t before = monotonicNs();
    const int64_t real = realtimeNs();
    return real - (before + monotonicNs()) / 2;
}

// The step a test sets, for the wall clocks below (ElogClockConfig::realtime).
inline std::atomic<int64_t> g_stepNs{0};

// CLOCK_REALTIME moved by the step.
inline void steppedRealtime(timespec* now) {
    clock_gettime(CLOCK_REALTIME, now);
    toTimespec(ns(*now) + g_stepNs.load(), now);
}

// A wall clock that never steps: CLOCK_MONOTONIC plus the wall clock's offset from it at the
// first read. The machine's own may be stepped under a test (a virtual machine's time agent
// stepped one here by some 5 ms a second), which no conversion of older counts can follow; the
// conversion's own accuracy is checked against this one.
inline int64_t steadyWallNs() {
    static const int64_t offset = realtimeNs() - monotonicNs();
    return monotonicNs() + offset;
}
// The same moved by the step.
inline void steadyRealtime(timespec* now) { toTimespec(steadyWallNs() + g_stepNs.load(), now); }

}  // namespace wallclock
