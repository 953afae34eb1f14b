// The choice of the time source and the drain's conversion of counts into wall-clock times
// (elog_clock.h).
#include "elog_clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(ELOG_CLOCK_HAS_TSC)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

using elog_clock_detail::systemClockNs;

constexpr int64_t kNsPerSecond = 1000000000;
// A time stamp counter's first rate is measured over this much CLOCK_MONOTONIC at set-up (a
// generic timer's is its nominal frequency, CNTFRQ, checked against the same measurement).
// Lines are converted with it only while they are younger than the span the rate is measured
// over next, so its error stays within what the pairs' own jitter gives.
constexpr int64_t kFirstRateNs = 100 * 1000;
// A rate measured over at least this much is settled: a shorter measurement no longer
// replaces it, and one that disagrees with it is a break of the count, not a better rate.
constexpr int64_t kSettledSpanNs = 100 * 1000 * 1000;
// The rate follows the kernel's adjustments over a window of this much to twice as much.
constexpr int64_t kRateWindowNs = 4 * kNsPerSecond;
// A rate further than this from the settled one is no adjustment of the kernel's (the count
// stopped while the machine slept, say): measuring starts again from that pair.
constexpr double kRateJump = 0.01;
// The wall clock moved against CLOCK_MONOTONIC by more than this between two pairs: a step
// (clock_settime, a leap second), which the output shows even where it goes back.
constexpr int64_t kStepNs = 1000 * 1000;
constexpr int kPairTries = 3;

typedef void (*Realtime)(struct timespec*);
void readRealtime(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }

ElogClockChoice g_choice;

int64_t monotonicNs() { return static_cast<int64_t>(systemClockNs()); }

// One pair: the count read before and after the two clocks, its middle kept; of a few
// readings the one with the shortest gap (a reading interrupted by the scheduler has a long
// one). `shortest` carries the shortest gap seen before, so that a good reading is kept at once.
ElogClockPair readPair(ElogClockSource source, Realtime realtime, uint64_t* shortest) {
    const uint8_t from = static_cast<uint8_t>(source);
    const bool system = source == ElogClockSource::kSystemClock;
    ElogClockPair best = {};
    uint64_t bestGap = UINT64_MAX;
    for (int i = 0; i < kPairTries; ++i) {
        const ElogStamp before = elog_clock_read_from(from);
        const int64_t mono = system ? 0 : monotonicNs();
        struct timespec real;
        realtime(&real);
        const ElogStamp after = elog_clock_read_from(from);
        const uint64_t gap = after - before;
        if (gap < bestGap) {
            bestGap = gap;
            best.count = before + gap / 2;
            best.realSec = static_cast<int64_t>(real.tv_sec);
            best.realNsec = static_cast<int32_t>(real.tv_nsec);
            best.monoNs = system ? static_cast<int64_t>(best.count) : mono;
        }
        if (*shortest != UINT64_MAX && bestGap <= 2 * *shortest) break;
    }
    if (bestGap < *shortest) *shortest = bestGap;
    return best;
}

Realtime realtimeOf(const ElogClockConfig& config) {
    return config.realtime ? config.realtime : readRealtime;
}

int64_t wallNs(const ElogClockPair& p) { return p.realSec * kNsPerSecond + p.realNsec; }

#if defined(ELOG_CLOCK_HAS_TSC)
// Invariant: the counter runs at one rate in every power state (CPUID 0x80000007, EDX bit 8).
bool tscInvariant() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    if (!__get_cpuid(0x80000007u, &a, &b, &c, &d)) return false;
    return (d & (1u << 8)) != 0;
}

// A process may have been told that rdtsc faults (prctl PR_SET_TSC).
bool tscEnabled() {
    int mode = 0;
    return prctl(PR_GET_TSC, &mode, 0, 0, 0) == 0 && mode == PR_TSC_ENABLE;
}
#endif

#if defined(ELOG_CLOCK_HAS_COUNTER)
// A generic timer's measured first rate must agree with its nominal frequency this well (a
// wrong CNTFRQ from the firmware is a reason for doubt).
constexpr double kNominalAgreement = 0.05;

uint32_t counterFrequency() {
    uint32_t hz;
    __asm__ __volatile__("mrc p15, 0, %0, c14, c0, 0" : "=r"(hz));  // CNTFRQ
    return hz;
}

// Both registers the conversion needs; a kernel that forbids them makes this an undefined
// instruction (SIGILL).
bool counterReadable() {
    return counterFrequency() != 0 && elog_clock_detail::counterRead() != 0;
}
#endif

// The child of elog_clock_readable_in_child makes only raw system calls: it is a copy of one
// thread of a host whose other threads may hold any lock, so not even the C library's
// wrappers (which sanitizers intercept) are safe there.
constexpr int kChildReadable = 0x5A;
constexpr int kChildUnreadable = 0x5B;
constexpr int kChildFaulted = 0x5C;
constexpr unsigned long kSaRestorer = 0x04000000;  // the kernel's flag, on x86 and ARM alike

// The kernel's own layout for rt_sigaction: handler, flags, restorer, then a 64-bit mask.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask[64 / (8 * sizeof(unsigned long))];
};

[[noreturn]] void childExit(int code) {
    for (;;) syscall(SYS_exit_group, code);
}

void childFaulted(int) { childExit(kChildFaulted); }
void neverCalled() {}

// The child's fault signals go to its own handler, which ends it: the host's handlers are
// not run, and no core is dumped.
void childCatchFaults() {
    static const int kFaults[] = {SIGILL, SIGSEGV, SIGBUS};
    KernelSigaction action = {};
    action.handler = childFaulted;
    // The handler never returns, but x86-64 delivers a signal only with a restorer.
    action.flags = kSaRestorer;
    action.restorer = neverCalled;
    unsigned long unblock[sizeof action.mask / sizeof action.mask[0]] = {};
    for (const int signal : kFaults) {
        syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
        unblock[(signal - 1) / (8 * sizeof(unsigned long))] |=
            1ul << ((signal - 1) % (8 * sizeof(unsigned long)));
    }
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, unblock, nullptr, sizeof unblock);
}

ElogClockChoice systemClockChoice(const ElogClockConfig& config) {
    ElogClockChoice choice;
    choice.realtime = realtimeOf(config);
    uint64_t shortest = UINT64_MAX;
    choice.anchor = readPair(ElogClockSource::kSystemClock, realtimeOf(config), &shortest);
    return choice;
}

// A counter's first rate against CLOCK_MONOTONIC, from an anchor pair to one taken
// kFirstRateNs later; false when the counter does not advance with it.
bool measureFirstRate(ElogClockSource source, const ElogClockConfig& config,
                      ElogClockChoice* choice) {
    uint64_t shortest = UINT64_MAX;
    const ElogClockPair anchor = readPair(source, realtimeOf(config), &shortest);
    while (monotonicNs() - anchor.monoNs < kFirstRateNs) {
    }
    const ElogClockPair second = readPair(source, realtimeOf(config), &shortest);
    if (second.count <= anchor.count || second.monoNs <= anchor.monoNs) return false;
    choice->source = source;
    choice->anchor = anchor;
    choice->realtime = realtimeOf(config);
    choice->nsPerCount = static_cast<double>(second.monoNs - anchor.monoNs) /
                         static_cast<double>(second.count - anchor.count);
    choice->rateSpanNs = second.monoNs - anchor.monoNs;
    return true;
}

}  // namespace

std::atomic<uint8_t> elog_clock_detail::g_source{static_cast<uint8_t>(ElogClockSource::kSystemClock)};

ElogClockConfig& elog_clock_config() {
    static ElogClockConfig config;
    return config;
}

bool elog_clock_kernel_source_is(const char* path, const char* name) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64];
    ssize_t n;
    while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const size_t word = std::strcspn(text, " \t\n");
    return word == std::strlen(name) && std::strncmp(text, name, word) == 0;
}

bool elog_clock_readable_in_child(bool (*read)(void)) {
    // A raw clone, not fork(): the host's fork handlers (ours among them) would take locks
    // that another of its threads may hold. Its exit signal is none, so the host gets no
    // SIGCHLD and a reaper of the host's (waitpid(-1) without __WALL) cannot take the
    // child's status. The child is a copy of this thread alone and shares no memory.
    // qemu's user mode refuses any exit signal but SIGCHLD: there the child is an ordinary one.
    // Every signal is blocked across the clone, so the child starts with all of them blocked:
    // the host's handlers, copied into it, never run there (a terminal's SIGINT to the process
    // group, a timer's signal), and the child unblocks only the faults it catches itself. The
    // calling thread gets its mask back at once; a signal meanwhile waits that long.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
    if (pid < 0 && errno == EINVAL) pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
    if (pid == 0) {
        childCatchFaults();
        childExit(read() ? kChildReadable : kChildUnreadable);
    }
    const int cloneErrno = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = cloneErrno;
    if (pid < 0) return false;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(static_cast<pid_t>(pid), &status, __WALL)) < 0 && errno == EINTR) {
    }
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == kChildReadable;
}

#if defined(ELOG_CLOCK_HAS_COUNTER)
bool elog_clock_counter_readable(void) { return elog_clock_readable_in_child(counterReadable); }
#endif

ElogClockChoice elog_clock_choose(const ElogClockConfig& config) {
    ElogClockChoice choice = systemClockChoice(config);
    if (config.forceSystemClock) return choice;
#if defined(ELOG_CLOCK_HAS_TSC)
    if (elog_clock_kernel_source_is(config.clockSourcePath, "tsc") && tscInvariant() &&
        tscEnabled()) {
        ElogClockChoice tsc;
        if (measureFirstRate(ElogClockSource::kTsc, config, &tsc)) return tsc;
    }
#elif defined(ELOG_CLOCK_HAS_COUNTER)
    if (elog_clock_kernel_source_is(config.clockSourcePath, "arch_sys_counter") &&
        elog_clock_counter_readable()) {
        ElogClockChoice counter;
        const double nominal = 1e9 / static_cast<double>(counterFrequency());
        if (measureFirstRate(ElogClockSource::kCounter, config, &counter) &&
            std::fabs(counter.nsPerCount / nominal - 1.0) <= kNominalAgreement) {
            // The kernel's clock runs on this count at this frequency: a settled rate.
            counter.nsPerCount = nominal;
            counter.rateSpanNs = kSettledSpanNs;
            return counter;
        }
    }
#endif
    return choice;
}

void elog_clock_use(const ElogClockChoice& choice) {
    g_choice = choice;
    elog_clock_detail::g_source.store(static_cast<uint8_t>(choice.source), std::memory_order_relaxed);
}

ElogClockSource elog_clock_setup(void) {
    static const ElogClockSource source = [] {
        elog_clock_use(elog_clock_choose(elog_clock_config()));
        return g_choice.source;
    }();
    return source;
}

const ElogClockChoice& elog_clock_choice(void) { return g_choice; }

const char* elog_clock_source_name(ElogClockSource source) {
    switch (source) {
        case ElogClockSource::kTsc:
            return "tsc";
        case ElogClockSource::kCounter:
            return "cntvct";
        case ElogClockSource::kSystemClock:
            break;
    }
    return "clock_gettime";
}

// --- The drain's conversion -------------------------------------------------------------------

ElogClockConverter::ElogClockConverter(const ElogClockChoice& choice)
    : source_(choice.source),
      realtime_(choice.realtime ? choice.realtime : readRealtime),
      anchor_(choice.anchor),
      rateSpanNs_(choice.rateSpanNs),
      lastOffset_(wallNs(choice.anchor) - choice.anchor.monoNs) {
    setRate(choice.nsPerCount);
}

void ElogClockConverter::takePair() { takePair(readPair(source_, realtime_, &shortestGap_)); }

void ElogClockConverter::takePair(const ElogClockPair& pair) {
    settle();
    pair_ = pair;
    const int64_t offset = wallNs(pair) - pair.monoNs;
    const int64_t moved = offset - lastOffset_;
    // Kept until a line is converted: a pair of a batch without lines must not hide the step.
    stepped_ = stepped_ || moved > kStepNs || moved < -kStepNs;
    lastOffset_ = offset;
    if (source_ != ElogClockSource::kSystemClock) measureRate();
    arm();
}

// The rate from the anchor to the new pair, where it is better than the one in use: measured
// over a longer span while the rate is not settled, over a settled span after that. The anchor
// moves up once it lies two windows back, to a pair taken a window after it, so that a settled
// rate covers the last one to two windows.
void ElogClockConverter::measureRate() {
    const int64_t span = pair_.monoNs - anchor_.monoNs;
    if (span <= 0 || pair_.count <= anchor_.count) {
        restartFromPair();
        return;
    }
    const double rate = static_cast<double>(span) / static_cast<double>(pair_.count - anchor_.count);
    if (span < kSettledSpanNs) {
        if (span > rateSpanNs_) {
            setRate(rate);
            rateSpanNs_ = span;
        }
    } else {
        if (rateSpanNs_ >= kSettledSpanNs && std::fabs(rate / nsPerCount_ - 1.0) > kRateJump) {
            restartFromPair();
            return;
        }
        setRate(rate);
        rateSpanNs_ = span;
    }
    if (span >= 2 * kRateWindowNs && haveNextAnchor_) {
        anchor_ = nextAnchor_;
        haveNextAnchor_ = false;
    }
    if (!haveNextAnchor_ && pair_.monoNs - anchor_.monoNs >= kRateWindowNs) {
        nextAnchor_ = pair_;
        haveNextAnchor_ = true;
    }
}

// The count broke away from CLOCK_MONOTONIC: the rate in use stays, measuring starts again.
void ElogClockConverter::restartFromPair() {
    anchor_ = pair_;
    haveNextAnchor_ = false;
}

// ns = counts * mult >> shift with a 32-bit mult in [2^31, 2^32): one 32 x 32-bit multiply for
// the counts of a line younger than 2^32 counts, which is every line of a batch but one that
// waited seconds.
void ElogClockConverter::setRate(double nsPerCount) {
    nsPerCount_ = nsPerCount;
    int exponent = 0;
    const double fraction = std::frexp(nsPerCount, &exponent);  // in [0.5, 1)
    shift_ = static_cast<unsigned>(32 - exponent);
    const double mult = std::ldexp(fraction, 32);
    mult_ = mult >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(mult + 0.5);
}

uint64_t ElogClockConverter::countsToNs(uint64_t counts) const {
    if (counts >> 32 == 0) return (counts * mult_) >> shift_;
    return static_cast<uint64_t>(static_cast<double>(counts) * nsPerCount_);
}

namespace {

// t moved by ns nanoseconds (back when `back`), as seconds and nanoseconds; 32-bit divisions
// by constants while ns fits 32 bits.
void move(int64_t* sec, int32_t* nsec, uint64_t ns, bool back) {
    int64_t wholeSeconds;
    int32_t rest;
    if (ns >> 32 == 0) {
        const uint32_t n = static_cast<uint32_t>(ns);
        wholeSeconds = n / 1000000000u;
        rest = static_cast<int32_t>(n % 1000000000u);
    } else {
        wholeSeconds = static_cast<int64_t>(ns / 1000000000u);
        rest = static_cast<int32_t>(ns % 1000000000u);
    }
    if (back) {
        *sec -= wholeSeconds;
        *nsec -= rest;
        if (*nsec < 0) {
            *nsec += 1000000000;
            --*sec;
        }
    } else {
        *sec += wholeSeconds;
        *nsec += rest;
        if (*nsec >= 1000000000) {
            *nsec -= 1000000000;
            ++*sec;
        }
    }
}

}  // namespace

ElogTime ElogClockConverter::wallOf(ElogStamp count) const {
    int64_t sec = pair_.realSec;
    int32_t nsec = pair_.realNsec;
    if (count <= pair_.count)
        move(&sec, &nsec, countsToNs(pair_.count - count), true);
    else
        move(&sec, &nsec, countsToNs(count - pair_.count), false);
    return ElogTime{sec, static_cast<int32_t>(static_cast<uint32_t>(nsec) / 1000u)};
}

ElogTime ElogClockConverter::toWallSlow(ElogStamp count) {
    settle();
    // Converted, such a count would lie in the future by as much as the counter went back, and
    // the order below would hold every later line at that time.
    const ElogTime t = haveLast_ && count > pair_.count && countsToNs(count - pair_.count) > kStepNs
                           ? last_
                           : keepOrder(wallOf(count));
    arm();
    return t;
}

ElogTime ElogClockConverter::keepOrder(const ElogTime& wall) {
    ElogTime t = wall;
    if (haveLast_ && !stepped_ && (t.sec < last_.sec || (t.sec == last_.sec && t.usec < last_.usec))) t = last_;
    stepped_ = false;
    last_ = t;
    haveLast_ = true;
    return t;
}

// The inline conversion's lines, converted in the pair's second: the last of them is the last
// time, and the step, if any, has been shown.
void ElogClockConverter::settle() {
    if (!fastUsed_) return;
    last_ = ElogTime{pair_.realSec, static_cast<int32_t>(fastFloor_)};
    haveLast_ = true;
    stepped_ = false;
    fastUsed_ = false;
}

// What keepOrder would hold the pair's second to, for the inline conversion: nothing after a
// step or before the first line, the last time's microseconds when it lies in the same second.
// A last time in a later second (the wall clock went back, within the jitter) is the slow
// path's.
void ElogClockConverter::arm() {
    fastUsed_ = false;
    fastArmed_ = shift_ >= 1 && shift_ <= 63;
    if (!haveLast_ || stepped_ || last_.sec < pair_.realSec)
        fastFloor_ = 0;
    else if (last_.sec == pair_.realSec)
        fastFloor_ = static_cast<uint32_t>(last_.usec);
    else
        fastArmed_ = false;
    // countsToNs is then the count difference itself, as wallOf takes it.
    fastNs_ = fastArmed_ && mult_ == 0x80000000u && shift_ == 31 &&
              pair_.count >= static_cast<uint64_t>(pair_.realNsec);
    secondStart_ = pair_.count - static_cast<uint64_t>(pair_.realNsec);
}
