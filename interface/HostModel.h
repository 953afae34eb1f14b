// Host object model: the channels, devices, packets and data points that the host owns and
// hands to the protocol plug-in. Hosts and the plug-in are compiled against this header, so
// its field order and names are a contract; add to it, never reorder.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

struct ObjId {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // 36 lower-case characters, e.g. "6e4eb430-8ba5-4142-84b1-d1bef9795bec".
    std::string toString() const;
};

inline std::string ObjId::toString() const {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(data1), static_cast<unsigned>(data2),
                  static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                  data4[5], data4[6], data4[7]);
    return std::string(text, 36);
}

struct BaseObject {
    ObjId objid;

    ObjId& getObjid() { return objid; }
    const ObjId& getObjid() const { return objid; }
};

struct Device;

struct Item {
    double rawMin = 0;
    double rawMax = 0;
    double engMin = 0;
    double engMax = 0;
    std::string value;
    std::string lastValue;
    ObjId uuid;
    std::string name;
    std::map<std::string, std::string> params;
    std::string updateTime;
    int32_t updateTimeMs = 0;
    int32_t updateInterval = 0;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

    Item() = default;
    // A copy gets its own, unlocked mutex: a lock is never shared between two points.
    Item(const Item& other) { copyFields(other); }
    Item& operator=(const Item& other) {
        if (this != &other) copyFields(other);
        return *this;
    }

    // Stores the raw value text T into the point, scaled from the raw into the engineering
    // range, and stamps it with the wall clock.
    void setValue(const std::string& text);
    // The same with a given clock sample (null: sample the wall clock), so that the time
    // texts can be checked against a known instant.
    void setValue(const std::string& text, const struct timeval* clock);

private:
    void copyFields(const Item& o) {
        rawMin = o.rawMin;
        rawMax = o.rawMax;
        engMin = o.engMin;
        engMax = o.engMax;
        value = o.value;
        lastValue = o.lastValue;
        uuid = o.uuid;
        name = o.name;
        params = o.params;
        updateTime = o.updateTime;
        updateTimeMs = o.updateTimeMs;
        updateInterval = o.updateInterval;
    }
};

struct Packet {
    std::vector<Item*> items;
};

struct Channel {
    std::vector<Device*> devices;
    BaseObject base;

    BaseObject& getBase() { return base; }
};

struct Device {
    std::string name;
    std::map<std::string, std::string> params;
    int32_t commState = 0;
    std::vector<Item*> items;
    Channel* channel = nullptr;
};

inline void Item::setValue(const std::string& text) { setValue(text, nullptr); }

// The item value update in its plain form, with the C library's own conversions; the plug-in
// carries a copy of its own that gives the same bytes.
inline void Item::setValue(const std::string& text, const struct timeval* clock) {
    if (text.empty()) return;

    pthread_mutex_lock(&mutex);

    if (!value.empty()) lastValue = value;

    const auto type = params.find("数据类型");
    const std::string dataType = type == params.end() ? std::string() : type->second;

    const double span = rawMax - rawMin;
    if (span != 0.0) {  // NaN compares unequal, so it counts as a span
        double x;
        if (dataType == "I" || dataType == "B") {
            // As strtol reads it where long has 32 bits: a wider long is clamped to that range.
            long v = std::strtol(text.c_str(), nullptr, 10);
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            x = static_cast<double>(v);
        } else {
            x = std::strtod(text.c_str(), nullptr);
        }
        const double y = engMin + ((x - rawMin) * (engMax - engMin)) / (rawMax - rawMin);
        char fixed[320];  // "%.4f" of any double: at most 309 digits, a sign, the point, four
        std::snprintf(fixed, sizeof fixed, "%.4f", y);
        value = fixed;
    }

    struct timeval now;
    if (clock)
        now = *clock;
    else
        gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);
    char stamp[255];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%3lf", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<double>(now.tv_usec) * 0.001);
    updateTime = stamp;

    // Milliseconds modulo 2^32: the seconds product wraps in 32 bits, as on the controller.
    const int32_t p =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec)) * 1000u);
    const double m = static_cast<double>(p) + static_cast<double>(now.tv_usec) * 0.001;
    int32_t n;
    if (m >= 2147483647.0)
        n = INT32_MAX;
    else if (m <= -2147483648.0)
        n = INT32_MIN;
    else
        n = static_cast<int32_t>(m);
    updateInterval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(updateTimeMs));
    updateTimeMs = n;

    pthread_mutex_unlock(&mutex);
}
