// The time source of a line, as the port offers it to the core: a count that the calling
// thread reads before it takes the producers' lock, and pairs (count, CLOCK_REALTIME) that the
// drain thread takes afresh for every batch to turn counts into the wall-clock time of their
// lines (elog_clock_convert.h).
//
// Which count, chosen once by the port when logging is set up (elog_clock.h):
//
//   source          read at the call               where
//   kTsc            rdtsc                          x86 whose time stamp counter is invariant
//                                                  (CPUID) and is the kernel's clock source
//                                                  ("tsc"), and that the process may read
//   kCounter        CNTVCT, the virtual count      ARMv7 with the generic timer, where the
//                   of the generic timer           kernel's clock source is "arch_sys_counter"
//                                                  and a child process read it without dying
//   kSystemClock    clock_gettime(CLOCK_MONOTONIC) everything else (Cortex-A8 and A9, other
//                   in nanoseconds                 clock sources, any doubt)
//
// Every source counts monotonically, so a line's count can be raised to the last one stored
// under the producers' lock (elog_clock_order) and the order of the output's times follows
// the order of its lines; the wall clock itself may be stepped at any moment, and a step shows
// in the lines converted with the next pair. A count can still go back where the machine
// resets it (an x86 time stamp counter after suspend to RAM): the order and the conversion
// take a count below the last pair's, or a record's above its pair's, as such a reset rather
// than holding the lines at the old count.
//
// A count is 64 bits: the 16-byte record head holds it where the seconds and microseconds of
// the call lie today. The reads are inline: a caller reads the count beside the buffer's state.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "elog_record.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ELOG_CLOCK_HAS_TSC 1
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7 && !defined(__ARM_ARCH_7M__)
#define ELOG_CLOCK_HAS_COUNTER 1
#endif

enum class ElogClockSource : uint8_t {
    kSystemClock = 0,
    kTsc = 1,
    kCounter = 2,
};

// One reading of both clocks: `count` of the chosen source, the wall clock and CLOCK_MONOTONIC
// at the same moment (within the few tens of nanoseconds the reads take).
struct ElogClockPair {
    ElogStamp count;
    int64_t realSec;
    int32_t realNsec;
    int64_t monoNs;
};

// The choice: the source, the nanoseconds per count the set-up found (exactly 1 for the
// system clock; a time stamp counter's measured against CLOCK_MONOTONIC from `anchor` to a
// second pair; a generic timer's nominal frequency), and the wall clock of the pairs.
struct ElogClockChoice {
    ElogClockSource source = ElogClockSource::kSystemClock;
    double nsPerCount = 1.0;
    int64_t rateSpanNs = 0;  // the span of CLOCK_MONOTONIC the rate stands for
    ElogClockPair anchor = {};
    void (*realtime)(struct timespec* now) = nullptr;  // null: clock_gettime(CLOCK_REALTIME)
};

// A rate measured over at least this much CLOCK_MONOTONIC is settled: a shorter measurement no
// longer replaces it, and one that disagrees with it is a break of the count, not a better
// rate. A choice whose rate is known (a generic timer's nominal frequency) gives it this span.
constexpr int64_t kElogClockSettledSpanNs = 100 * 1000 * 1000;

// The process's choice, made when logging is set up.
const ElogClockChoice& elog_clock_choice(void);

// One pair of `source`, read a few times and the reading with the shortest gap kept (a
// reading interrupted by the scheduler has a long one). `shortest` carries the shortest gap
// seen before, so that a good reading is kept at once; `realtime` null: CLOCK_REALTIME.
ElogClockPair elog_clock_read_pair(ElogClockSource source, void (*realtime)(struct timespec* now),
                                   uint64_t* shortest);

// CLOCK_MONOTONIC in nanoseconds (elog_clock_read.cpp).
uint64_t elog_clock_monotonic_ns(void);

namespace elog_clock_detail {
extern std::atomic<uint8_t> g_source;

inline ElogStamp systemClockNs() { return elog_clock_monotonic_ns(); }

#if defined(ELOG_CLOCK_HAS_COUNTER)
inline ElogStamp counterRead() {
    uint64_t count;
    __asm__ __volatile__("mrrc p15, 1, %Q0, %R0, c14" : "=r"(count));  // CNTVCT
    return count;
}
#endif
}  // namespace elog_clock_detail

// The count of the source `source` (an ElogClockSource).
inline ElogStamp elog_clock_read_from(uint8_t source) {
#if defined(ELOG_CLOCK_HAS_TSC)
    if (source == static_cast<uint8_t>(ElogClockSource::kTsc)) return __rdtsc();
#elif defined(ELOG_CLOCK_HAS_COUNTER)
    if (source == static_cast<uint8_t>(ElogClockSource::kCounter))
        return elog_clock_detail::counterRead();
#else
    (void)source;
#endif
    return elog_clock_detail::systemClockNs();
}

// Whether `source` is read by an instruction in place (a time stamp counter, the generic
// timer) rather than by a call: then *count is its reading. Lets a caller whose stored line
// makes no call keep it so.
inline bool elog_clock_read_counter(uint8_t source, ElogStamp* count) {
#if defined(ELOG_CLOCK_HAS_TSC)
    if (source != static_cast<uint8_t>(ElogClockSource::kTsc)) return false;
    *count = __rdtsc();
    return true;
#elif defined(ELOG_CLOCK_HAS_COUNTER)
    if (source != static_cast<uint8_t>(ElogClockSource::kCounter)) return false;
    *count = elog_clock_detail::counterRead();
    return true;
#else
    (void)source;
    (void)count;
    return false;
#endif
}

// The source in use, as a caller keeps it beside the buffer's state.
inline uint8_t elog_clock_source(void) {
    return elog_clock_detail::g_source.load(std::memory_order_relaxed);
}

// The count of a line, read by the calling thread before the producers' lock.
inline ElogStamp elog_clock_read(void) { return elog_clock_read_from(elog_clock_source()); }
