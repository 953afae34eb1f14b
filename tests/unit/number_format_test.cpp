// The plug-in's own number texts against the C library's, byte for byte: "%.4f" of the item
// value, "%3lf" of the time text's milliseconds, "%0Nd" and "%0Nx" of the time text, the
// UUID text and the write frame's listing, "%d" of register values. The armhf build runs the
// same tables under qemu-arm against its own C library.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "interface/HostModel.h"
#include "service/impl/Codec.h"
#include "service/impl/NumberText.h"
#include "util/text/IntegerText.h"

namespace {

std::string cFixed(double v, int decimals) {
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return std::string(text, static_cast<size_t>(n));
}

std::string ownFixed4(double v) {
    char text[kFixedTextMax];
    return std::string(text, static_cast<size_t>(putFixed4(text, v) - text));
}

std::string ownFixed(double v, int decimals) {
    char text[kFixedTextMax];
    return std::string(text, static_cast<size_t>(putFixed(text, v, decimals) - text));
}

double fromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Doubles next to v on both sides: where rounding and range boundaries bite.
void expectAround(double v) {
    double d = v;
    for (int i = 0; i < 3; ++i) d = std::nextafter(d, -INFINITY);
    for (int i = 0; i < 7; ++i, d = std::nextafter(d, INFINITY)) {
        ASSERT_EQ(ownFixed4(d), cFixed(d, 4)) << "%.4f of " << cFixed(d, 20);
        ASSERT_EQ(ownFixed4(-d), cFixed(-d, 4)) << "%.4f of " << cFixed(-d, 20);
    }
}

TEST(NumberFormat, Fixed4HardCases) {
    const double cases[] = {
        0.0, 52.3, 1.0, 0.5, 12.7, 65535.0, 32767.0, -32768.0, 6553.5, 100.0,
        // exact ties at the fifth decimal round to even: k / 32, k / 64, ...
        0.03125, 0.09375, 0.15625, 1.03125, 2.46875, 0.015625, 0.046875, 1e4 + 0.03125,
        // nearest to a tie but not one
        0.00005, 0.00015, 0.00025, 1.00005, 2.00015, 9.99995, 0.99995, 99999.99995,
        123456789.12345, 1e-5, 4.9999e-5, 5.0001e-5,
        // the integer path's edges: 2^-15 and 2^30, and the carry into the integer part
        std::ldexp(1.0, -15), std::ldexp(1.0, -16), std::ldexp(1.0, 30), std::ldexp(1.0, 29),
        std::ldexp(1.0, 30) - 0.00005, 1073741823.99995, 0.99999, 9.99999,
        // where ten thousand times the value leaves 32 bits and the division goes wide
        429496.7295, 429496.72955, 429496.7296, 429496.72965, 429496.7297,
        // the whole-number way's edges: the signed 32-bit range and just past it
        2147483647.0, 2147483648.0, 2147483649.0, 2147483646.5, 1.0 - 0x1p-53, 3.0, -1.0,
        // handed to to_chars
        std::ldexp(1.0, 31), 4294967295.99996, 1e15 + 0.5, 9007199254740993.0, 1e22, 1e300,
        DBL_MAX, DBL_MIN, 4.9e-324, 2.2250738585072009e-308,
    };
    for (double v : cases) expectAround(v);
    const double specials[] = {INFINITY, -INFINITY, std::nan(""), -std::nan(""), -0.0};
    for (double v : specials) {
        EXPECT_EQ(ownFixed4(v), cFixed(v, 4)) << cFixed(v, 20);
        EXPECT_EQ(ownFixed(v, 6), cFixed(v, 6)) << cFixed(v, 20);
    }
}

// What the item value update really formats: every 16-bit register, signed and unsigned,
// scaled through the ranges points are configured with.
TEST(NumberFormat, Fixed4OfScaledRegisters) {
    struct Range {
        double rawMin, rawMax, engMin, engMax;
    } ranges[] = {{0, 65535, 0, 65535}, {0, 1000, 0, 100}, {0, 10, 0, 1},    {0, 3, 0, 1},
                  {0, 65535, -40, 125}, {-100, 100, 0, 7}, {0, 1, 0, 1e-3}, {1000, 0, 0, 1}};
    for (const Range& r : ranges) {
        for (int32_t x = -32768; x <= 65535; ++x) {
            const double y =
                r.engMin + ((x - r.rawMin) * (r.engMax - r.engMin)) / (r.rawMax - r.rawMin);
            ASSERT_EQ(ownFixed4(y), cFixed(y, 4)) << "register " << x << ", " << cFixed(y, 20);
        }
    }
}

// Random bit patterns over every exponent, so that each shift of the integer path is met.
TEST(NumberFormat, Fixed4OfRandomDoubles) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 400000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const uint64_t mantissa = state >> 12;
        const uint64_t exponent = static_cast<uint64_t>(1023 - 20 + (i % 56));
        const double v =
            fromBits((static_cast<uint64_t>(i & 1) << 63) | (exponent << 52) | mantissa);
        ASSERT_EQ(ownFixed4(v), cFixed(v, 4)) << cFixed(v, 20);
    }
}

TEST(NumberFormat, MillisecondsOfEveryMicrosecond) {
    char own[kFixedTextMax];
    char c[64];
    for (long usec = -3; usec <= 1000003; ++usec) {
        const size_t n = static_cast<size_t>(putMillis(own, usec) - own);
        const int m = std::snprintf(c, sizeof c, "%3lf", static_cast<double>(usec) * 0.001);
        ASSERT_EQ(std::string(own, n), std::string(c, static_cast<size_t>(m))) << usec;
    }
}

TEST(NumberFormat, DecimalAndHexadecimalWithWidths) {
    const int32_t values[] = {0,      1,      -1,     9,       10,       99,        100,
                              999,    1000,   -999,   -1000,   12345,    -32768,    32767,
                              65535,  2024,   1900,   -1900,   INT32_MAX, INT32_MIN, 999999999,
                              INT32_MIN + 1};
    for (int32_t v : values) {
        for (int width : {0, 2, 3, 4, 8}) {
            char own[32], c[32];
            const size_t n = static_cast<size_t>(inttext::putDec(own, v, width) - own);
            std::snprintf(c, sizeof c, "%0*d", width, v);
            EXPECT_EQ(std::string(own, n), c) << "%0" << width << "d of " << v;
            const uint32_t u = static_cast<uint32_t>(v);
            const size_t h = static_cast<size_t>(inttext::putHex(own, u, width) - own);
            std::snprintf(c, sizeof c, "%0*x", width, u);
            EXPECT_EQ(std::string(own, h), c) << "%0" << width << "x of " << u;
        }
        char c[32];
        std::snprintf(c, sizeof c, "%d", v);
        EXPECT_EQ(registerText(v).str(), c);
        std::snprintf(c, sizeof c, "%x", static_cast<unsigned>(v));
        EXPECT_EQ(hexText(static_cast<uint32_t>(v)), c);
    }
}

// The digits the logging core writes backwards, for any width of value: the 32-bit steps
// after the 64-bit ones, both letter cases.
TEST(NumberFormat, BackwardDigitsOfWideValues) {
    const uint64_t values[] = {0,          1,          9,           10,
                               4294967295u, 4294967296u, 4294967305u, 42949672950u,
                               0xFFFFFFFFFFFFFFFFu, 0x8000000000000000u, 1000000000000000000u,
                               0x0123456789ABCDEFu};
    for (uint64_t v : values) {
        char end[24], c[24];
        char* const stop = end + sizeof end;
        std::snprintf(c, sizeof c, "%llu", static_cast<unsigned long long>(v));
        EXPECT_EQ(std::string(inttext::decimal(stop, v), stop), c);
        std::snprintf(c, sizeof c, "%llx", static_cast<unsigned long long>(v));
        EXPECT_EQ(std::string(inttext::hexadecimal(stop, v), stop), c);
        std::snprintf(c, sizeof c, "%llX", static_cast<unsigned long long>(v));
        EXPECT_EQ(std::string(inttext::hexadecimal(stop, v, true), stop), c);
        if (v <= 0xFFFFFFFFu) {
            const uint32_t w = static_cast<uint32_t>(v);
            std::snprintf(c, sizeof c, "%u", w);
            EXPECT_EQ(std::string(inttext::decimal(stop, w), stop), c);
        }
    }
}

// Every value the reply path formats: "%d" of any 16-bit register (signed, as merge16 gives
// it, and 0 to 65535, as bit fields give it), whose NUL-terminated text its log lines show,
// "%x" and "%02x" of any byte.
TEST(NumberFormat, EveryRegisterAndByteText) {
    char c[16];
    for (int32_t v = -32768; v <= 65535; ++v) {
        std::snprintf(c, sizeof c, "%d", v);
        const RegisterText text = registerText(v);
        ASSERT_EQ(text.str(), c);
        ASSERT_STREQ(text.text, c);
    }
    for (uint32_t b = 0; b <= 0xFF; ++b) {
        char own[8];
        std::snprintf(c, sizeof c, "%x", b);
        ASSERT_EQ(std::string(own, static_cast<size_t>(inttext::putHex(own, b) - own)), c);
        std::snprintf(c, sizeof c, "%02x", b);
        ASSERT_EQ(std::string(own, static_cast<size_t>(inttext::putHex(own, b, 2) - own)), c);
    }
}

TEST(NumberFormat, UuidText) {
    const ObjId ids[] = {
        ObjId{},
        ObjId{0x6E4EB430, 0x8BA5, 0x4142, {0x84, 0xB1, 0xD1, 0xBE, 0xF9, 0x79, 0x5B, 0xEC}},
        ObjId{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        ObjId{0x1, 0x2, 0x3, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7}},
        ObjId{0xA0B0C0D, 0xF00, 0xA, {0x10, 0x9, 0xF0, 0x8, 0x80, 0x7F, 0xC, 0xAB}},
    };
    for (const ObjId& id : ids) {
        char c[40];
        std::snprintf(c, sizeof c, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      static_cast<unsigned>(id.data1), static_cast<unsigned>(id.data2),
                      static_cast<unsigned>(id.data3), id.data4[0], id.data4[1], id.data4[2],
                      id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
        EXPECT_EQ(objIdText(id), c);
        EXPECT_EQ(id.toString(), c);
    }
}

// Bare digit texts are read without the C library; the lengths around where that stops (7
// hexadecimal, 9 decimal digits) must read as strtol on a 32-bit long reads them.
TEST(NumberFormat, BareDigitTextsReadAsStrtol) {
    const char* texts[] = {"0",        "7",         "f",          "F",          "abcdef",
                           "1234567",  "fffffff",   "FFFFFFF",    "7fffffff",   "80000000",
                           "12345678", "123456789", "999999999",  "1000000000", "2147483647",
                           "2147483648", "0000000001", "00000000000012", "1a", "g", "",
                           "12 ",      "-1",        "+1",         " 1",         "0x10"};
    for (const char* t : texts) {
        for (int base : {10, 16}) {
            long long wide = std::strtoll(t, nullptr, base);
            wide = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : wide;
            EXPECT_EQ(inttext::read32(t, base), wide) << "base " << base << ": " << t;
            if (sizeof(long) == 4) {
                EXPECT_EQ(inttext::read32(t, base), std::strtol(t, nullptr, base));
            }
        }
    }
}

}  // namespace
