// Host object model: the channels, devices, packets and data points that the host owns and
// hands to the protocol plug-in. Hosts and the plug-in are compiled against this header, so
// its field order and names are a contract; add to it, never reorder.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace hostmodel {

// The number rule of the controller, where long has 32 bits: strtol's white space, sign,
// prefix and stop rules, with results beyond the signed 32-bit range clamped to its limits.
// strtoll reads the same digits, and clamping its wider result gives exactly what a 32-bit
// strtol returns, on x86_64 and armhf alike.
inline int32_t strtol32(const char* text, int base) {
    const int savedErrno = errno;
    long long v = std::strtoll(text, nullptr, base);
    errno = savedErrno;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace hostmodel

struct ObjId {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // 36 lower-case characters, e.g. "6e4eb430-8ba5-4142-84b1-d1bef9795bec".
    std::string toString() const;
};

inline std::string ObjId::toString() const {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(data1), static_cast<unsigned>(data2),
                  static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                  data4[5], data4[6], data4[7]);
    return text;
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

inline void Item::setValue(const std::string& text, const struct timeval* clock) {
    if (text.empty()) return;

    pthread_mutex_lock(&mutex);

    if (!value.empty()) lastValue = value;

    auto typeIt = params.find("数据类型");
    const std::string dataType = typeIt == params.end() ? std::string() : typeIt->second;

    const double span = rawMax - rawMin;
    if (span != 0.0) {  // NaN compares unequal, so it counts as a span
        double x;
        if (dataType == "I" || dataType == "B")
            x = static_cast<double>(hostmodel::strtol32(text.c_str(), 10));
        else
            x = std::strtod(text.c_str(), nullptr);
        const double y = engMin + ((x - rawMin) * (engMax - engMin)) / (rawMax - rawMin);
        // Sized from the rendering itself: a huge magnitude needs more than 255 characters.
        char small[64];
        const int n = std::snprintf(small, sizeof small, "%.4f", y);
        if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
            value.assign(small, static_cast<size_t>(n));
        } else if (n > 0) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::snprintf(&big[0], big.size(), "%.4f", y);
            big.resize(static_cast<size_t>(n));
            value = big;
        }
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
