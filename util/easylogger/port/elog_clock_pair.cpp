// Reading a pair of the chosen source and the wall clock (elog_port_clock.h).
#include "util/easylogger/inc/elog_port_clock.h"

namespace {

constexpr int kPairTries = 3;

typedef void (*Realtime)(struct timespec*);
void readRealtime(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }

}  // namespace

// The count is read before and after the two clocks, its middle kept.
ElogClockPair elog_clock_read_pair(ElogClockSource source, Realtime realtime, uint64_t* shortest) {
    // A null realtime means the real CLOCK_REALTIME; a caller can pass its own function instead.
    if (realtime == nullptr) realtime = readRealtime;
    const uint8_t from = static_cast<uint8_t>(source);
    const bool system = source == ElogClockSource::kSystemClock;
    ElogClockPair best = {};
    uint64_t bestGap = UINT64_MAX;
    for (int i = 0; i < kPairTries; ++i) {
        const ElogStamp before = elog_clock_read_from(from);
        // The system source's count is already monotonic nanoseconds, so a separate read here
        // would only widen the gap.
        const int64_t mono = system ? 0 : static_cast<int64_t>(elog_clock_detail::systemClockNs());
        struct timespec real;
        realtime(&real);
        const ElogStamp after = elog_clock_read_from(from);
        const uint64_t gap = after - before;
        // A thread preempted between the two counts shows a wide gap, so the narrowest try wins.
        if (gap < bestGap) {
            bestGap = gap;
            // Halving the difference avoids the overflow that before + after could have: 1000 and
            // 1061 give 1030.
            best.count = before + gap / 2;
            best.realSec = static_cast<int64_t>(real.tv_sec);
            best.realNsec = static_cast<int32_t>(real.tv_nsec);
            best.monoNs = system ? static_cast<int64_t>(best.count) : mono;
        }
        // UINT64_MAX means no earlier gap to judge by, so all tries run. With a shortest of 40, a
        // gap of 80 ends the loop and 81 tries again.
        if (*shortest != UINT64_MAX && bestGap <= 2 * *shortest) break;
    }
    // Lowered only after the loop, so the tries are judged against earlier calls' gaps, not their
    // own.
    if (bestGap < *shortest) *shortest = bestGap;
    return best;
}
