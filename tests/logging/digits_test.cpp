// The digits of the drain's lines (elog_digits.h) against the C library's: every microsecond
// count as "%06ld", and "%u" and "%x"/"%X" of the values where a digit count changes, of every
// value below 2^17 and of spread random ones, by the general writers and by the site lines'
// whole-word ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/easylogger/inc/elog_digits.h"

namespace {

std::string decimalOf(uint32_t v) {
    char text[16] = {};
    const int n = elog_digits::decimalLength(v);
    elog_digits::putDecimal(text, v, n);
    return std::string(text, static_cast<size_t>(n));
}

std::string hexOf(uint32_t v, bool upper) {
    char text[16] = {};
    const int n = elog_digits::hexLength(v);
    elog_digits::putHex(text, v, n, upper ? elog_digits::kUpperHex : elog_digits::kLowerHex);
    return std::string(text, static_cast<size_t>(n));
}

// The site lines' whole-word writes: their digits, and no byte written past their words.
std::string hexWholeOf(uint32_t v, bool upper) {
    char text[16];
    std::memset(text, '#', sizeof text);
    const int n = elog_digits::putHexWhole(text, v, upper ? elog_digits::kUpperHex : elog_digits::kLowerHex);
    EXPECT_EQ(std::string(text + 8, 8), std::string(8, '#')) << v;
    return std::string(text, static_cast<size_t>(n));
}

std::string smallDecimalOf(uint32_t v) {
    char text[8];
    std::memset(text, '#', sizeof text);
    const int n = elog_digits::putSmallDecimal(text, v);
    EXPECT_EQ(std::string(text + 4, 4), std::string(4, '#')) << v;
    return std::string(text, static_cast<size_t>(n));
}

std::string libc(const char* format, uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(v));
    return text;
}

// 0, then each power of 10 and of 16 with its neighbours, then the largest value.
std::vector<uint32_t> edges() {
    std::vector<uint32_t> values = {0, UINT32_MAX, UINT32_MAX - 1};
    for (uint64_t p = 1; p <= UINT32_MAX; p *= 10)
        for (int d = -1; d <= 1; ++d) values.push_back(static_cast<uint32_t>(p + d));
    for (uint64_t p = 1; p <= UINT32_MAX; p *= 16)
        for (int d = -1; d <= 1; ++d) values.push_back(static_cast<uint32_t>(p + d));
    for (uint32_t v = 0; v < (1u << 17); ++v) values.push_back(v);
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) values.push_back(x = x * 1664525u + 1013904223u);
    return values;
}

TEST(Digits, NumbersAsTheCLibraryWritesThem) {
    for (const uint32_t v : edges()) {
        ASSERT_EQ(decimalOf(v), libc("%u", v)) << v;
        ASSERT_EQ(hexOf(v, false), libc("%x", v)) << v;
        ASSERT_EQ(hexOf(v, true), libc("%X", v)) << v;
        ASSERT_EQ(hexWholeOf(v, false), libc("%x", v)) << v;
        ASSERT_EQ(hexWholeOf(v, true), libc("%X", v)) << v;
        if (v < elog_digits::Triples::kBelow) {
            ASSERT_EQ(smallDecimalOf(v), libc("%u", v)) << v;
        }
    }
}

TEST(Digits, EveryMicrosecondCount) {
    for (uint32_t usec = 0; usec < 1000000; ++usec) {
        char text[8] = {};
        elog_digits::putMicros(text, usec);
        char want[16];
        std::snprintf(want, sizeof want, "%06ld", static_cast<long>(usec));
        ASSERT_EQ(std::string(text, 6), want) << usec;
    }
}

}  // namespace
