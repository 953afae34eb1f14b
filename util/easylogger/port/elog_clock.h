// The time source of a line: a count that the calling thread reads before it takes the
// producers' lock, and that the drain thread turns into the wall-clock time of the line from a
// pair (count, CLOCK_REALTIME) it takes afresh for every batch.
//
// Which count, chosen once when logging is set up:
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
// in the lines converted with the next pair (ElogClockConverter). A count can still go back
// where the machine resets it (an x86 time stamp counter after suspend to RAM): the order and
// the conversion take a count below the last pair's, or a record's above its pair's, as such
// a reset rather than holding the lines at the old count.
//
// A count is 64 bits: the 16-byte record head holds it where the seconds and microseconds of
// the call lie today.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "elog_port.h"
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

// What the set-up reads to choose, and what it hands the drain for the wall-clock time.
// Production uses the defaults; white-box tests point the clock source elsewhere (never at the
// machine's /sys), force the system clock, or give a wall clock of their own, before the
// choice is made.
struct ElogClockConfig {
    const char* clockSourcePath = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
    bool forceSystemClock = false;
    // CLOCK_REALTIME, read for every pair; a test's own can step it.
    void (*realtime)(struct timespec* now) = nullptr;  // null: clock_gettime(CLOCK_REALTIME)
};
ElogClockConfig& elog_clock_config();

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

// elog_clock_choose chooses the source from the configuration, reading the kernel's clock
// source and, for the generic timer, proving the count readable in a short-lived child; about
// 100 microseconds for a counter's first rate. elog_clock_use makes a choice the process's:
// the inline read below uses it from then on. Production calls elog_clock_setup once; tests
// may choose again while no other thread reads the clock.
ElogClockChoice elog_clock_choose(const ElogClockConfig& config);
void elog_clock_use(const ElogClockChoice& choice);
// elog_clock_choose(elog_clock_config()) and elog_clock_use, once per process; the source.
ElogClockSource elog_clock_setup(void);
const ElogClockChoice& elog_clock_choice(void);
const char* elog_clock_source_name(ElogClockSource source);

// The kernel's clock source named in the file at `path` is `name` (its first word).
bool elog_clock_kernel_source_is(const char* path, const char* name);
// Runs `read` in a child process made by a raw clone, which runs no fork handlers of the host,
// no signal handler of the host and nothing else but `read` and _exit: true when the child
// ended normally with read() true. A read that the kernel forbids kills only the child.
bool elog_clock_readable_in_child(bool (*read)(void));
#if defined(ELOG_CLOCK_HAS_COUNTER)
// The generic timer's count and frequency, read in such a child.
bool elog_clock_counter_readable(void);
#endif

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

// The count of a line, read by the calling thread before the producers' lock.
inline ElogStamp elog_clock_read(void) {
    return elog_clock_read_from(elog_clock_detail::g_source.load(std::memory_order_relaxed));
}

// The count a record keeps, under the producers' lock: a thread that read the clock and then
// waited for the lock must not put an earlier count after a later one. `last` is the count
// stored last, `pairCount` the count of the drain's latest pair. A count below that pair's as
// well is no such wait but a count that went back: it is kept, and the order starts from it,
// so that the lines after a reset do not all keep the old count until the counter catches up.
namespace elog_clock_detail {
// The rare case, out of line, so that the usual one is a compare and a branch.
__attribute__((noinline, cold)) inline ElogStamp orderBehind(ElogStamp count, ElogStamp last, ElogStamp pairCount) {
    return count >= pairCount ? last : count;
}
}  // namespace elog_clock_detail
inline ElogStamp elog_clock_order(ElogStamp count, ElogStamp* last, ElogStamp pairCount) {
    if (count < *last) count = elog_clock_detail::orderBehind(count, *last, pairCount);
    *last = count;
    return count;
}

// The drain's conversion of counts into the wall-clock time of their lines. It takes a pair for
// every batch and converts the lines of the batch from it, counting back from the pair:
// a step of the wall clock shows in the lines converted with the next pair. The rate of a
// counter is measured against CLOCK_MONOTONIC (which runs at the wall clock's rate, slewed
// alike, but never steps) from an anchor pair to every new pair, so a line's error stays
// within the jitter of the pairs however old the line is, and the rate follows the kernel's
// adjustments. A converted time is never earlier than the one converted before it, unless the
// wall clock was stepped between their pairs.
class ElogClockConverter {
public:
    explicit ElogClockConverter(const ElogClockChoice& choice = elog_clock_choice());

    void takePair();
    void takePair(const ElogClockPair& pair);  // a pair read by the caller (tests)
    // The time of a line from the last pair, kept in order: the drain's conversion. A count
    // well above the pair's was read before the counter went back (every line converted
    // with a pair was counted before it): it keeps the time of the line before it. Inline for
    // nearly every line (counted less than the pair's part of its second before it: wallOf's
    // result without its general moves), the rest in toWallSlow.
    ElogTime toWall(ElogStamp count) {
        uint32_t nsec;
        if (fastNs_) {
            // The system clock counts nanoseconds: the count less the one at the start of the
            // pair's second is the line's nanoseconds in it.
            const uint64_t in = count - secondStart_;  // (a count before the start: very large)
            if (in >> 32 != 0 || static_cast<uint32_t>(in) > static_cast<uint32_t>(pair_.realNsec))
                return toWallSlow(count);
            nsec = static_cast<uint32_t>(in);
        } else {
            const uint64_t back = pair_.count - count;
            if (!fastArmed_ || count > pair_.count || back >> 32 != 0) return toWallSlow(count);
            // (back * mult_) >> shift_ in 32 bits, as the nanoseconds fit them here.
            const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(back)) * mult_;
            const uint32_t high = static_cast<uint32_t>(product >> 32), low = static_cast<uint32_t>(product);
            const bool wide = shift_ >= 32;
            const uint32_t ns = wide ? high >> (shift_ - 32) : (low >> shift_) | (high << (32 - shift_));
            if ((!wide && high >> shift_ != 0) || ns > static_cast<uint32_t>(pair_.realNsec)) return toWallSlow(count);
            nsec = static_cast<uint32_t>(pair_.realNsec) - ns;
        }
        uint32_t usec = nsec / 1000u;
        if (usec < fastFloor_) usec = fastFloor_;
        fastFloor_ = usec;
        fastUsed_ = true;
        return ElogTime{pair_.realSec, static_cast<int32_t>(usec)};
    }
    // The same without the order: the time the pair gives for the count.
    ElogTime wallOf(ElogStamp count) const;

    const ElogClockPair& pair() const { return pair_; }
    double nsPerCount() const { return nsPerCount_; }

private:
    ElogTime toWallSlow(ElogStamp count);
    // The order of the times: the pairs' jitter may put a batch's first line a microsecond
    // before the last line of the batch before; only a step of the wall clock may. Lines in
    // the pair's second keep it in fastFloor_ (the least microseconds the next may show)
    // while fastArmed_, and settle() puts it into last_ before anything else looks at that.
    ElogTime keepOrder(const ElogTime& t);
    void settle();
    void arm();
    void measureRate();
    void restartFromPair();
    void setRate(double nsPerCount);
    uint64_t countsToNs(uint64_t counts) const;

    ElogClockSource source_;
    void (*realtime_)(struct timespec*);
    ElogClockPair pair_ = {};
    ElogClockPair anchor_;
    ElogClockPair nextAnchor_ = {};
    bool haveNextAnchor_ = false;
    double nsPerCount_ = 1.0;
    int64_t rateSpanNs_;
    uint32_t mult_ = 0;  // ns = counts * mult_ >> shift_, for counts below 2^32
    unsigned shift_ = 0;
    int64_t lastOffset_;  // the wall clock less CLOCK_MONOTONIC at the last pair
    uint64_t shortestGap_ = UINT64_MAX;
    bool stepped_ = false;
    ElogTime last_ = {0, 0};
    bool haveLast_ = false;
    bool fastArmed_ = false;  // toWall's inline conversion may be used with this pair
    bool fastNs_ = false;     // armed, and the rate is one nanosecond a count exactly
    ElogStamp secondStart_ = 0;  // then the count at the start of the pair's second
    bool fastUsed_ = false;   // it converted a line since: the last time is fastFloor_'s
    uint32_t fastFloor_ = 0;
};
