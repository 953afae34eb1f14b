#include "ItemValue.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "IntegerText.h"
#include "NumberText.h"

namespace {

// "%04d-%02d-%02d %02d:%02d:%02d,%3lf" of the local time of a clock sample: "%3lf" is six
// decimals in a field of at least three, which the point and six decimals always fill.
void putUpdateTime(std::string& out, const struct timeval& now) {
    const time_t seconds = now.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);  // re-entrant: points are updated on several threads
    char stamp[kFixedTextMax + 40];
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
    out.assign(stamp, static_cast<size_t>(at - stamp));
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

}  // namespace

void storeValue(Item& item, const std::string& text, ValueReading reading,
                const struct timeval* clock) {
    if (text.empty()) return;

    pthread_mutex_lock(&item.mutex);

    if (!item.value.empty()) item.lastValue = item.value;

    const double span = item.rawMax - item.rawMin;
    if (span != 0.0) {  // NaN compares unequal, so it counts as a span
        const double x = reading == ValueReading::kInteger
                             ? static_cast<double>(inttext::read32(text.c_str(), 10))
                             : std::strtod(text.c_str(), nullptr);
        const double y = item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) /
                                           (item.rawMax - item.rawMin);
        // Whole, however long: a huge magnitude needs more than 255 characters.
        char fixed[kFixedTextMax];
        item.value.assign(fixed, static_cast<size_t>(putFixed4(fixed, y) - fixed));
    }

    struct timeval now;
    if (clock)
        now = *clock;
    else
        gettimeofday(&now, nullptr);
    putUpdateTime(item.updateTime, now);
    const int32_t n = millisecondStamp(now);
    item.updateInterval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(item.updateTimeMs));
    item.updateTimeMs = n;

    pthread_mutex_unlock(&item.mutex);
}
