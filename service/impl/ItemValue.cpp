#include "ItemValue.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "IntegerText.h"
#include "NumberText.h"

namespace {

// "%04d-%02d-%02d %02d:%02d:%02d,%3lf" of the local time of a clock sample into stamp (room
// for kStampMax); returns its length. "%3lf" is six decimals in a field of at least three,
// which the point and six decimals always fill.
constexpr size_t kStampMax = kFixedTextMax + 40;

size_t putUpdateTime(char* stamp, const struct timeval& now) {
    const time_t seconds = now.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);  // re-entrant: points are updated on several threads
    char* at = inttext::putDec(stamp, local.tm_year + 1900, 4);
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
    at = putMillis(at, static_cast<long>(now.tv_usec));
    return static_cast<size_t>(at - stamp);
}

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

}  // namespace

// The texts are made in buffers of their own, and the point's strings take room for them
// before any field changes: when memory runs out, the update throws with the point as it was
// (the lock given back), and from the room on nothing allocates. Once a point's strings are
// long enough, its updates allocate nothing at all.
void storeValue(Item& item, const std::string& text, ValueReading reading,
                const struct timeval* clock) {
    if (text.empty()) return;

    PointLock lock(item);

    const bool hadValue = !item.value.empty();

    const double span = item.rawMax - item.rawMin;
    const bool scaled = span != 0.0;  // NaN compares unequal, so it counts as a span
    // Whole, however long: a huge magnitude needs more than 255 characters.
    char fixed[kFixedTextMax];
    size_t fixedLen = 0;
    if (scaled) {
        const double x = reading == ValueReading::kInteger
                             ? static_cast<double>(inttext::read32(text.c_str(), 10))
                             : std::strtod(text.c_str(), nullptr);
        const double y = item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) /
                                           (item.rawMax - item.rawMin);
        fixedLen = static_cast<size_t>(putFixed4(fixed, y) - fixed);
    }

    struct timeval now;
    if (clock)
        now = *clock;
    else
        gettimeofday(&now, nullptr);
    char stamp[kStampMax];
    const size_t stampLen = putUpdateTime(stamp, now);

    if (hadValue) makeRoom(item.lastValue, item.value.size());
    if (scaled) makeRoom(item.value, fixedLen);
    makeRoom(item.updateTime, stampLen);

    if (hadValue) item.lastValue.assign(item.value);
    if (scaled) item.value.assign(fixed, fixedLen);
    item.updateTime.assign(stamp, stampLen);
    const int32_t n = millisecondStamp(now);
    item.updateInterval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(item.updateTimeMs));
    item.updateTimeMs = n;
}
