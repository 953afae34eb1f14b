// The drain's conversion of counts into wall-clock times (elog_clock_convert.h).
#include "elog_clock_convert.h"

#include <cmath>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// The rate follows the kernel's adjustments over a window of this much to twice as much.
constexpr int64_t kRateWindowNs = 4 * kNsPerSecond;
// A rate further than this from the settled one is no adjustment of the kernel's (the count
// stopped while the machine slept, say): measuring starts again from that pair.
constexpr double kRateJump = 0.01;
// The wall clock moved against CLOCK_MONOTONIC by more than this between two pairs: a step
// (clock_settime, a leap second), which the output shows even where it goes back.
constexpr int64_t kStepNs = 1000 * 1000;

int64_t wallNs(const ElogClockPair& p) { return p.realSec * kNsPerSecond + p.realNsec; }

}  // namespace

ElogClockConverter::ElogClockConverter(const ElogClockChoice& choice)
    : source_(choice.source),
      realtime_(choice.realtime),
      anchor_(choice.anchor),
      rateSpanNs_(choice.rateSpanNs),
      lastOffset_(wallNs(choice.anchor) - choice.anchor.monoNs) {
    setRate(choice.nsPerCount);
}

void ElogClockConverter::takePair() { takePair(elog_clock_read_pair(source_, realtime_, &shortestGap_)); }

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
    if (span < kElogClockSettledSpanNs) {
        if (span > rateSpanNs_) {
            setRate(rate);
            rateSpanNs_ = span;
        }
    } else {
        if (rateSpanNs_ >= kElogClockSettledSpanNs && std::fabs(rate / nsPerCount_ - 1.0) > kRateJump) {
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
    if (fastFloor_ < 0) return;
    last_ = ElogTime{pair_.realSec, fastFloor_};
    haveLast_ = true;
    stepped_ = false;
    fastFloor_ = -1;
}

// What keepOrder would hold the pair's second to, for the inline conversion: nothing after a
// step or before the first line, the last time's microseconds when it lies in the same second.
// A last time in a later second (the wall clock went back, within the jitter) is the slow
// path's.
void ElogClockConverter::arm() {
    fastFloor_ = -1;
    fastArmed_ = shift_ >= 1 && shift_ <= 63;
    if (haveLast_ && !stepped_ && last_.sec == pair_.realSec)
        fastFloor_ = last_.usec;
    else if (haveLast_ && !stepped_ && last_.sec > pair_.realSec)
        fastArmed_ = false;
    // countsToNs is then the count difference itself, as wallOf takes it.
    fastNs_ = fastArmed_ && mult_ == 0x80000000u && shift_ == 31 &&
              pair_.count >= static_cast<uint64_t>(pair_.realNsec);
    secondStart_ = pair_.count - static_cast<uint64_t>(pair_.realNsec);
}
