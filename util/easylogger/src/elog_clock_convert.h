// The core's arithmetic on the counts of the port's time source (elog_port_clock.h): the
// order of the counts its records keep, and the drain's conversion of counts into the
// wall-clock times of their lines. Nothing here reads a clock but through the port.
#pragma once

#include <time.h>

#include <cstdint>

#include "util/easylogger/inc/elog_port_clock.h"
#include "util/easylogger/inc/elog_record.h"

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
    explicit ElogClockConverter(const ElogClockChoice& choice);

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
            const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(back)) * mult_;
            uint32_t ns;
            if constexpr (sizeof(void*) == 8) {
                // (a 64-bit machine shifts the product in one move: armed, shift_ is 1 to 63)
                const uint64_t wideNs = product >> shift_;
                if (wideNs > static_cast<uint32_t>(pair_.realNsec)) return toWallSlow(count);
                ns = static_cast<uint32_t>(wideNs);
            } else {
                // (back * mult_) >> shift_ in 32 bits, as the nanoseconds fit them here.
                const uint32_t high = static_cast<uint32_t>(product >> 32), low = static_cast<uint32_t>(product);
                const bool wide = shift_ >= 32;
                ns = wide ? high >> (shift_ - 32) : (low >> shift_) | (high << (32 - shift_));
                if ((!wide && high >> shift_ != 0) || ns > static_cast<uint32_t>(pair_.realNsec))
                    return toWallSlow(count);
            }
            nsec = static_cast<uint32_t>(pair_.realNsec) - ns;
        }
        int32_t usec = static_cast<int32_t>(nsec / 1000u);
        if (usec < fastFloor_) usec = fastFloor_;
        fastFloor_ = usec;
        return ElogTime{pair_.realSec, usec};
    }
    // The same without the order: the time the pair gives for the count.
    ElogTime wallOf(ElogStamp count) const;

    const ElogClockPair& pair() const { return pair_; }
    double nsPerCount() const { return nsPerCount_; }

private:
    ElogTime toWallSlow(ElogStamp count);
    // The order of the times: the pairs' jitter may put a batch's first line a microsecond
    // before the last line of the batch before; only a step of the wall clock may. Lines in
    // the pair's second keep it in fastFloor_ (the least microseconds the next may show, -1
    // for none) while fastArmed_, and settle() puts it into last_ before anything else looks
    // at that. A floor of -1 that is still -1 at settle() saw no line; a floor from last_
    // that no line raised gives last_ again.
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
    int32_t fastFloor_ = -1;  // from 0: the last time is fastFloor_'s in the pair's second
};
