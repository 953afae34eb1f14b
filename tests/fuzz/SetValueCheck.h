// One item value update from fuzzer bytes (any ranges, with NaN, infinities and huge
// magnitudes; data type, previous value, clock sample, new text), made by the plug-in's copy
// (storeValue) and by the host header's (Item::setValue), each checked against the C library:
// the value must be the whole snprintf "%.4f" rendering of the scaled number, the time text
// the snprintf rendering of localtime_r's fields, and the other fields must move as the
// update rules say. The fuzzer aborts on a mismatch; the corpus replay
// (tests/unit/set_value_corpus_test.cpp) runs every committed input natively and under
// qemu-arm.
#pragma once

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "FuzzInput.h"
#include "NumberReference.h"
#include "interface/HostModel.h"
#include "service/impl/Codec.h"
#include "service/impl/ItemValue.h"
#include "service/impl/NumberText.h"

namespace setvaluecheck {

inline std::string render4(double y) {
    // 1.8e308 renders in 309 digits, a sign, a point and four decimals.
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%.4f", y);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) std::abort();
    return std::string(text, static_cast<size_t>(n));
}

inline std::string timeText(const struct timeval& tv) {
    const time_t seconds = tv.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);
    char stamp[255];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%3lf", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<double>(tv.tv_usec) * 0.001);
    return stamp;
}

// The 32-bit millisecond stamp, worked out in 64-bit arithmetic.
inline int32_t stampOf(const struct timeval& tv) {
    const int64_t wrapped = static_cast<int64_t>(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u)));
    const double m = static_cast<double>(wrapped) + static_cast<double>(tv.tv_usec) * 0.001;
    if (m >= 2147483647.0) return INT32_MAX;
    if (m <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(m));
}

inline std::string mismatch(const char* what, const std::string& got, const std::string& want) {
    return std::string("setValue: ") + what + "\n  got:  " + got + "\n  want: " + want;
}

// Empty when the update of `item` (as it was `before`) did what the rules and the C library
// say, else what differed.
inline std::string check(const Item& item, const Item& before, const std::string& type,
                         const std::string& text, const struct timeval& clock) {
    if (text.empty()) {
        if (item.value != before.value || item.lastValue != before.lastValue ||
            item.updateTime != before.updateTime || item.updateTimeMs != before.updateTimeMs)
            return mismatch("an empty text changed the item", item.value, before.value);
        return std::string();
    }

    const std::string& lastWant = before.value.empty() ? before.lastValue : before.value;
    if (item.lastValue != lastWant) return mismatch("previous value", item.lastValue, lastWant);

    const double span = item.rawMax - item.rawMin;
    std::string valueWant = before.value;
    if (span != 0.0) {
        const double x = (type == "I" || type == "B")
                             ? static_cast<double>(reference::parse32(text.c_str(), 10))
                             : std::strtod(text.c_str(), nullptr);
        const double y =
            item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) / span;
        valueWant = render4(y);
    }
    if (item.value != valueWant) return mismatch("value", item.value, valueWant);

    const std::string timeWant = timeText(clock);
    if (item.updateTime != timeWant) return mismatch("update time", item.updateTime, timeWant);

    const int32_t n = stampOf(clock);
    if (item.updateTimeMs != n)
        return mismatch("stamp", std::to_string(item.updateTimeMs), std::to_string(n));
    const int32_t interval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(before.updateTimeMs));
    if (item.updateInterval != interval)
        return mismatch("interval", std::to_string(item.updateInterval), std::to_string(interval));
    return std::string();
}

// Empty when both copies of the update did what the rules and the C library say, else what
// differed.
inline std::string run(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Item item;
    item.rawMin = in.number();
    item.rawMax = in.number();
    item.engMin = in.number();
    item.engMax = in.number();
    static const char* const kTypes[] = {"I", "B", "UI", "", "F", "i"};
    const uint8_t typePick = in.byte();
    if (typePick % 7 < 6) item.params["数据类型"] = kTypes[typePick % 7];
    const std::string type = typePick % 7 < 6 ? kTypes[typePick % 7] : "";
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
    Item host = item;
    storeValue(item, text, readingOf(paramText(item.params, "数据类型")), &clock);
    host.setValue(text, &clock);

    const std::string plugin = check(item, before, type, text, clock);
    if (!plugin.empty()) return "plug-in's copy: " + plugin;
    const std::string header = check(host, before, type, text, clock);
    if (!header.empty()) return "host header's copy: " + header;
    return std::string();
}

}  // namespace setvaluecheck
