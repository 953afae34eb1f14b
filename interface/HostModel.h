// Host object model: the channels, devices, packets and data points that the host owns and
// hands to the protocol plug-in. Hosts and the plug-in are compiled against this header, so
// its field order and names are a contract; add to it, never reorder.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace hostmodel {

// The number rule of the controller, where long has 32 bits: strtol's white space, sign,
// prefix and stop rules, with results beyond the signed 32-bit range clamped to its limits.
// strtoll reads the same digits, and clamping its wider result gives exactly what a 32-bit
// strtol returns, on x86_64 and armhf alike. Parameter texts are nearly always bare digits
// (7 hexadecimal or 9 decimal digits at most cannot overflow), and those are read here
// directly: strtol gives the same for them in any locale.
inline int32_t strtol32(const char* text, int base) {
    const int limit = base == 16 ? 7 : base == 10 ? 9 : 0;
    uint32_t fast = 0;
    int i = 0;
    for (; i < limit; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        fast = fast * static_cast<uint32_t>(base) + digit;
    }
    if (i > 0 && text[i] == '\0') return static_cast<int32_t>(fast);

    const int savedErrno = errno;
    long long v = std::strtoll(text, nullptr, base);
    errno = savedErrno;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The C library's "%d" and "%0<width>d" of v at out; returns the end. At most 11 characters
// (or width).
inline char* putDec(char* out, int32_t v, int width = 0) {
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    if (v < 0) *out++ = '-';
    for (int pad = width - n - (v < 0 ? 1 : 0); pad > 0; --pad) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

// The C library's "%x" and "%0<width>x" of v (lower case) at out; returns the end.
inline char* putHex(char* out, uint32_t v, int width = 0) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kDigits[v & 0xFu];
        v >>= 4;
    } while (v != 0);
    for (int pad = width - n; pad > 0; --pad) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Room for "%.<decimals>f" of any double with up to 6 decimals: 309 integer digits, a sign,
// a point, the decimals.
constexpr size_t kFixedTextMax = 320;

// The C library's "%.<decimals>f" of v at out (room for kFixedTextMax); returns the end.
// std::to_chars with a precision rounds the exact binary value to nearest, ties to even, as
// glibc's printf does in the default rounding mode, and writes inf, -inf, nan and -nan as
// printf does; where the standard library lacks it, snprintf itself is used.
inline char* putFixed(char* out, double v, int decimals) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const std::to_chars_result r =
        std::to_chars(out, out + kFixedTextMax, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) return r.ptr;
#endif
    const int n = std::snprintf(out, kFixedTextMax, "%.*f", decimals, v);
    return out + (n > 0 ? n : 0);
}

// "%.4f" of v. A value below 2^30 in magnitude is rounded exactly in 64-bit integers: v is
// m * 2^e with m < 2^53, so v * 10^4 = m * 625 / 2^shift with m * 625 < 2^63; the bits shifted
// out decide the rounding, to nearest and ties to even, as printf does. Below 2^-15, v * 10^4
// is under 0.31 and rounds to 0. Everything else (2^30 and above, inf, nan) goes to putFixed.
inline char* putFixed4(char* out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FFu);
    constexpr int kTiny = 1023 - 15;  // |v| < 2^-15
    constexpr int kLarge = 1023 + 30;  // |v| >= 2^30
    if (exponent >= kLarge) return putFixed(out, v, 4);
    uint64_t scaled = 0;  // |v| * 10^4, rounded
    if (exponent >= kTiny) {
        const uint64_t product = ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) * 625u;
        const int shift = 1075 - 4 - exponent;  // 19 to 63
        scaled = product >> shift;
        const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1u) != 0)) ++scaled;
    }
    if ((bits >> 63) != 0) *out++ = '-';  // printf keeps the sign of -0 and of tiny negatives
    const uint32_t whole = static_cast<uint32_t>(scaled / 10000u);
    const uint32_t fraction = static_cast<uint32_t>(scaled - uint64_t{whole} * 10000u);
    out = putDec(out, static_cast<int32_t>(whole));
    *out++ = '.';
    return putDec(out, static_cast<int32_t>(fraction), 4);
}

// "%3lf" of usec * 0.001, the milliseconds of a clock sample with six decimals. For the
// microseconds of a second the product lies within 10^-13 of usec / 1000, which has three
// decimals, so the text is those three and "000"; any other count goes to putFixed.
inline char* putMillis(char* out, long usec) {
    if (usec < 0 || usec > 999999) return putFixed(out, static_cast<double>(usec) * 0.001, 6);
    const int32_t us = static_cast<int32_t>(usec);
    out = putDec(out, us / 1000);
    *out++ = '.';
    out = putDec(out, us % 1000, 3);
    out[0] = out[1] = out[2] = '0';
    return out + 3;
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
    // "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"
    char text[36];
    char* at = hostmodel::putHex(text, data1, 8);
    *at++ = '-';
    at = hostmodel::putHex(at, data2, 4);
    *at++ = '-';
    at = hostmodel::putHex(at, data3, 4);
    *at++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *at++ = '-';
        at = hostmodel::putHex(at, data4[i], 2);
    }
    return std::string(text, static_cast<size_t>(at - text));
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

namespace hostmodel {

// The item value update. dataType is the point's "数据类型" text when the caller has just read
// it (the protocol's conversion does), or null to look it up here; everything else is the
// same, so Item::setValue and the conversion share this one implementation.
inline void storeValue(Item& item, const std::string& text, const std::string* dataType,
                       const struct timeval* clock) {
    if (text.empty()) return;

    pthread_mutex_lock(&item.mutex);

    if (!item.value.empty()) item.lastValue = item.value;

    if (dataType == nullptr) {
        static const std::string kDataType = "数据类型";
        static const std::string kNoType;
        const auto typeIt = item.params.find(kDataType);
        dataType = typeIt == item.params.end() ? &kNoType : &typeIt->second;
    }

    const double span = item.rawMax - item.rawMin;
    if (span != 0.0) {  // NaN compares unequal, so it counts as a span
        double x;
        if (*dataType == "I" || *dataType == "B")
            x = static_cast<double>(hostmodel::strtol32(text.c_str(), 10));
        else
            x = std::strtod(text.c_str(), nullptr);
        const double y = item.engMin + ((x - item.rawMin) * (item.engMax - item.engMin)) /
                                           (item.rawMax - item.rawMin);
        // Whole, however long: a huge magnitude needs more than 255 characters.
        char fixed[hostmodel::kFixedTextMax];
        item.value.assign(fixed, static_cast<size_t>(putFixed4(fixed, y) - fixed));
    }

    struct timeval now;
    if (clock)
        now = *clock;
    else
        gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);
    // "%04d-%02d-%02d %02d:%02d:%02d,%3lf": "%3lf" is six decimals in a field of at least
    // three, which the point and six decimals always fill.
    char stamp[hostmodel::kFixedTextMax + 40];
    char* at = hostmodel::putDec(stamp, local.tm_year + 1900, 4);
    *at++ = '-';
    at = hostmodel::putDec(at, local.tm_mon + 1, 2);
    *at++ = '-';
    at = hostmodel::putDec(at, local.tm_mday, 2);
    *at++ = ' ';
    at = hostmodel::putDec(at, local.tm_hour, 2);
    *at++ = ':';
    at = hostmodel::putDec(at, local.tm_min, 2);
    *at++ = ':';
    at = hostmodel::putDec(at, local.tm_sec, 2);
    *at++ = ',';
    at = putMillis(at, static_cast<long>(now.tv_usec));
    item.updateTime.assign(stamp, static_cast<size_t>(at - stamp));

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
    item.updateInterval =
        static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(item.updateTimeMs));
    item.updateTimeMs = n;

    pthread_mutex_unlock(&item.mutex);
}

}  // namespace hostmodel

inline void Item::setValue(const std::string& text, const struct timeval* clock) {
    hostmodel::storeValue(*this, text, nullptr, clock);
}
