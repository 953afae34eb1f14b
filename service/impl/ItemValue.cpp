#include "ItemValue.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "NumberText.h"
#include "util/text/IntegerText.h"

namespace {

// "%04d-%02d-%02d %02d:%02d:%02d,%3lf" of a clock sample: the second's text and the
// milliseconds. "%3lf" is six decimals in a field of at least three, which the point and six
// decimals always fill.
constexpr size_t kStampMax = UpdateClock::kSecondTextMax + kFixedTextMax;

// Milliseconds modulo 2^32: the seconds product wraps in 32 bits, as on the controller.
int32_t millisecondStamp(const struct timeval& now) {
    const int32_t p =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec)) * 1000u);
    const double m = static_cast<double>(p) + static_cast<double>(now.tv_usec) * 0.001;
    if (m >= 2147483647.0) return INT32_MAX;
    if (m <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(m);
}

// The point's mutex, given back on every way out: a host thread that reads the point, and
// its next update, would otherwise wait for it for ever.
class PointLock {
public:
    explicit PointLock(Item& item) : mutex_(item.mutex) { pthread_mutex_lock(&mutex_); }
    ~PointLock() { pthread_mutex_unlock(&mutex_); }
    PointLock(const PointLock&) = delete;
    PointLock& operator=(const PointLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// Room for n characters; never gives room back (reserve may, before C++20), so that a point
// keeps the buffers its updates reuse.
void makeRoom(std::string& s, size_t n) {
    if (s.capacity() < n) s.reserve(n);
}

// The text into s, which has room for it: copied in place, the length set only when it
// changes (a point's texts mostly keep theirs), without the general replace.
void setText(std::string& s, const char* text, size_t n) {
    if (s.size() != n) s.resize(n);
    std::memcpy(&s[0], text, n);
}

}  // namespace

struct timeval UpdateClock::sample() const {
    struct timeval now;
    if (given_)
        now = *given_;
    else
        gettimeofday(&now, nullptr);
    return now;
}

char* UpdateClock::putSecond(char* out, time_t seconds) {
    if (!known_ || seconds != seconds_) {
        struct tm local = {};
        localtime_r(&seconds, &local);  // re-entrant: points are updated on several threads
        char* at = inttext::putDec(text_, local.tm_year + 1900, 4);
        *at++ = '-';
        at = inttext::putDec(at, local.tm_mon + 1, 2);
        *at++ = '-';
        at = inttext::putDec(at, local.tm_mday, 2);
        *at++ = ' ';
        at = inttext::putDec(at, local.tm_hour, 2);
        *at++ = ':';
        at = inttext::putDec(at, local.tm_min, 2);
        *at++ = ':';
        at = inttext::putDec(at, local.tm_sec, 2);
        *at++ = ',';
        size_ = static_cast<size_t>(at - text_);
        seconds_ = seconds;
        known_ = true;
    }
    std::memcpy(out, text_, size_);
    return out + size_;
}

namespace {

// The update of a point with the raw number rawOf() gives, which is asked for only when the
// range scales (a text is read only then). The texts are made in buffers of their own, and the
// point's strings take room for them before any field changes: when memory runs out, the
// update throws with the point as it was (the lock given back), and from the room on nothing
// allocates. Once a point's strings are long enough, its updates allocate nothing at all.
template <typename RawOf>
void update(Item& item, RawOf rawOf, UpdateClock& clock) {
    PointLock lock(item);

    const bool hadValue = !item.value.empty();

    const double span = item.rawMax - item.rawMin;
    const bool scaled = span != 0.0;  // NaN compares unequal, so it counts as a span
    // Whole, however long: a huge magnitude needs more than 255 characters.
    char fixed[kFixedTextMax];
    size_t fixedLen = 0;
    if (scaled) {
        const double x = rawOf();
        const double y = item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) /
                                           (item.rawMax - item.rawMin);
        fixedLen = static_cast<size_t>(putFixed4(fixed, y) - fixed);
    }

    const struct timeval now = clock.sample();
    char stamp[kStampMax];
    const size_t stampLen = static_cast<size_t>(
        putMillis(clock.putSecond(stamp, now.tv_sec), static_cast<long>(now.tv_usec)) - stamp);

    if (hadValue) makeRoom(item.lastValue, item.value.size());
    if (scaled) makeRoom(item.value, fixedLen);
    makeRoom(item.updateTime, stampLen);

    if (hadValue) setText(item.lastValue, item.value.data(), item.value.size());
    if (scaled) setText(item.value, fixed, fixedLen);
    setText(item.updateTime, stamp, stampLen);
    const int32_t n = millisecondStamp(now);
    item.updateInterval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(item.updateTimeMs));
    item.updateTimeMs = n;
}

}  // namespace

void storeValue(Item& item, const std::string& text, ValueReading reading,
                const struct timeval* clock) {
    if (text.empty()) return;
    UpdateClock once(clock);
    update(
        item,
        [&] {
            return reading == ValueReading::kInteger
                       ? static_cast<double>(inttext::read32(text.c_str(), 10))
                       : std::strtod(text.c_str(), nullptr);
        },
        once);
}

void storeValue(Item& item, int32_t raw, UpdateClock& clock) {
    update(item, [raw] { return static_cast<double>(raw); }, clock);
}
