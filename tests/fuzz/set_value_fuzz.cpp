// Item::setValue with any ranges (NaN, infinities, huge magnitudes), data type, previous
// value, clock sample and new text: the stored value must be the whole "%.4f" rendering of
// the scaled number, however long, and the other fields must move as the update rules say.
#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "HostModel.h"
#include "NumberReference.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "setValue: %s\n  got:  %s\n  want: %s\n", what, got.c_str(),
                 want.c_str());
    std::abort();
}

std::string render4(double y) {
    // 1.8e308 renders in 309 digits, a sign, a point and four decimals.
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%.4f", y);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) std::abort();
    return std::string(text, static_cast<size_t>(n));
}

// The 32-bit millisecond stamp, worked out in 64-bit arithmetic.
int32_t stampOf(const struct timeval& tv) {
    const int64_t wrapped = static_cast<int64_t>(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u)));
    const double m = static_cast<double>(wrapped) + static_cast<double>(tv.tv_usec) * 0.001;
    if (m >= 2147483647.0) return INT32_MAX;
    if (m <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Item item;
    item.rawMin = in.number();
    item.rawMax = in.number();
    item.engMin = in.number();
    item.engMax = in.number();
    static const char* const kTypes[] = {"I", "B", "UI", "", "F", "i"};
    const uint8_t typePick = in.byte();
    if (typePick % 7 < 6) item.params["数据类型"] = kTypes[typePick % 7];
    item.value = in.text();
    item.lastValue = in.text();
    item.updateTimeMs = static_cast<int32_t>(in.u32());
    struct timeval clock;
    // Any second of the signed 32-bit range and any microsecond count that gettimeofday
    // can give.
    clock.tv_sec = static_cast<int32_t>(in.u32());
    clock.tv_usec = static_cast<suseconds_t>(in.u32() % 1000000u);
    const std::string text = in.text();

    const Item before = item;
    item.setValue(text, &clock);

    if (text.empty()) {
        if (item.value != before.value || item.lastValue != before.lastValue ||
            item.updateTime != before.updateTime || item.updateTimeMs != before.updateTimeMs)
            fail("an empty text changed the item", item.value, before.value);
        return 0;
    }

    const std::string& lastWant = before.value.empty() ? before.lastValue : before.value;
    if (item.lastValue != lastWant) fail("previous value", item.lastValue, lastWant);

    const double span = item.rawMax - item.rawMin;
    std::string valueWant = before.value;
    if (span != 0.0) {
        const std::string type = typePick % 7 < 6 ? kTypes[typePick % 7] : "";
        const double x = (type == "I" || type == "B")
                             ? static_cast<double>(reference::parse32(text.c_str(), 10))
                             : std::strtod(text.c_str(), nullptr);
        const double y =
            item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) / span;
        valueWant = render4(y);
    }
    if (item.value != valueWant) fail("value", item.value, valueWant);

    // "YYYY-MM-DD hh:mm:ss,m.uuuuuu": the microseconds as milliseconds with six decimals.
    const std::string& t = item.updateTime;
    const size_t comma = t.rfind(',');
    char tail[32];
    std::snprintf(tail, sizeof tail, ",%3lf", static_cast<double>(clock.tv_usec) * 0.001);
    if (comma == std::string::npos || t.substr(comma) != tail || t.size() > 254)
        fail("update time", t, tail);

    const int32_t n = stampOf(clock);
    if (item.updateTimeMs != n) fail("stamp", std::to_string(item.updateTimeMs), std::to_string(n));
    const int32_t interval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(before.updateTimeMs));
    if (item.updateInterval != interval)
        fail("interval", std::to_string(item.updateInterval), std::to_string(interval));
    return 0;
}
