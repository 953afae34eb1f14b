// The choice of the time source (elog_clock.h).
#include "elog_clock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(ELOG_CLOCK_HAS_TSC)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// A time stamp counter's first rate is measured over this much CLOCK_MONOTONIC at set-up (a
// generic timer's is its nominal frequency, CNTFRQ, checked against the same measurement).
// Lines are converted with it only while they are younger than the span the rate is measured
// over next, so its error stays within what the pairs' own jitter gives.
constexpr int64_t kFirstRateNs = 100 * 1000;

typedef void (*Realtime)(struct timespec*);

ElogClockChoice g_choice;

int64_t monotonicNs() { return static_cast<int64_t>(elog_clock_detail::systemClockNs()); }

// The configuration's wall clock; null: CLOCK_REALTIME (elog_clock_read_pair's own).
Realtime realtimeOf(const ElogClockConfig& config) { return config.realtime; }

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

ElogClockChoice systemClockChoice(const ElogClockConfig& config) {
    ElogClockChoice choice;
    choice.realtime = realtimeOf(config);
    uint64_t shortest = UINT64_MAX;
    choice.anchor = elog_clock_read_pair(ElogClockSource::kSystemClock, realtimeOf(config), &shortest);
    return choice;
}

// A counter's first rate against CLOCK_MONOTONIC, from an anchor pair to one taken
// kFirstRateNs later; false when the counter does not advance with it.
bool measureFirstRate(ElogClockSource source, const ElogClockConfig& config,
                      ElogClockChoice* choice) {
    uint64_t shortest = UINT64_MAX;
    const ElogClockPair anchor = elog_clock_read_pair(source, realtimeOf(config), &shortest);
    while (monotonicNs() - anchor.monoNs < kFirstRateNs) {
    }
    const ElogClockPair second = elog_clock_read_pair(source, realtimeOf(config), &shortest);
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
            counter.rateSpanNs = kElogClockSettledSpanNs;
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
