// The item value update: scaling by data type and ranges, previous value, time texts and
// stamps. Every case runs through both copies: the plug-in's own (storeValue) and the plain
// one of the host header (Item::setValue), which must give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "interface/HostModel.h"
#include "service/impl/Codec.h"
#include "service/impl/ItemValue.h"
#include "service/impl/NumberText.h"

namespace {

enum class Copy { kPlugin, kHost };

// Local time is UTC in these tests, so the texts are the same on every machine.
class ItemValue : public testing::TestWithParam<Copy> {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static Item item(double rawMin, double rawMax, double engMin, double engMax,
                     const char* dataType) {
        Item it;
        it.rawMin = rawMin;
        it.rawMax = rawMax;
        it.engMin = engMin;
        it.engMax = engMax;
        if (dataType) it.params["数据类型"] = dataType;
        return it;
    }

    // The update as the plug-in makes it (the point's data type picks the reading) or as a
    // host's header makes it.
    static void update(Item& it, const std::string& text, const timeval* clock = nullptr) {
        if (GetParam() == Copy::kPlugin)
            storeValue(it, text, readingOf(paramText(it.params, "数据类型")), clock);
        else
            it.setValue(text, clock);
    }

    static timeval at(long sec, long usec) {
        timeval tv;
        tv.tv_sec = sec;
        tv.tv_usec = usec;
        return tv;
    }

    std::string savedTz_;
    bool hadTz_ = false;
};

struct ScaleCase {
    double rawMin, rawMax, engMin, engMax;
    const char* dataType;  // null: no "数据类型" key
    const char* text;
    const char* expected;
};

TEST_P(ItemValue, ScalesByDataTypeAndRange) {
    const ScaleCase cases[] = {
        {0, 1000, 0, 100, "I", "523", "52.3000"},  // the worked example
        {0, 10, 0, 10, "I", "12.7", "12.0000"},    // integer types cut the fraction
        {0, 10, 0, 10, "B", "12.7", "12.0000"},
        {0, 10, 0, 10, "UI", "12.7", "12.7000"},  // every other type reads a double
        {0, 10, 0, 10, "F", "12.7", "12.7000"},
        {0, 10, 0, 10, nullptr, "12.7", "12.7000"},
        {0, 10, 0, 10, "i", "12.7", "12.7000"},  // types compare exactly
        {0, 10, 0, 10, "I", "abc", "0.0000"},
        {0, 10, 0, 10, nullptr, "abc", "0.0000"},
        {0, 10, 0, 10, "UI", "-1", "-1.0000"},
        {0, 10, 0, 10, "I", "  +42x", "42.0000"},
        {10, 0, 0, 100, "I", "2", "80.0000"},  // inverted ranges go into the same formula
        {0, 10, 100, 0, "I", "2", "80.0000"},
        {0, 1, 0, 1, "I", "99999999999", "2147483647.0000"},  // clamped like a 32-bit long
        {0, 1, 0, 1, "I", "-99999999999", "-2147483648.0000"},
        {0, 1, 0, 1, "UI", "99999999999", "99999999999.0000"},
    };
    for (const ScaleCase& c : cases) {
        Item it = item(c.rawMin, c.rawMax, c.engMin, c.engMax, c.dataType);
        update(it, c.text);
        EXPECT_EQ(it.value, c.expected)
            << "type " << (c.dataType ? c.dataType : "(none)") << " text " << c.text;
    }
}

TEST_P(ItemValue, EmptyTextChangesNothing) {
    Item it = item(0, 10, 0, 10, "I");
    it.value = "1.0000";
    it.lastValue = "0.5000";
    it.updateTime = "t";
    it.updateTimeMs = 7;
    it.updateInterval = 3;
    update(it, "");
    EXPECT_EQ(it.value, "1.0000");
    EXPECT_EQ(it.lastValue, "0.5000");
    EXPECT_EQ(it.updateTime, "t");
    EXPECT_EQ(it.updateTimeMs, 7);
    EXPECT_EQ(it.updateInterval, 3);
}

TEST_P(ItemValue, PreviousValueMovesOnlyWhenThereWasOne) {
    Item it = item(0, 10, 0, 10, "I");
    it.lastValue = "kept";
    update(it, "3");
    EXPECT_EQ(it.value, "3.0000");
    EXPECT_EQ(it.lastValue, "kept");
    update(it, "4");
    EXPECT_EQ(it.value, "4.0000");
    EXPECT_EQ(it.lastValue, "3.0000");
}

TEST_P(ItemValue, ZeroSpanKeepsTheValueButRefreshesTheTime) {
    Item it = item(0, 0, 0, 100, "I");
    it.value = "5.0000";
    const timeval now = at(1714979289, 123456);
    update(it, "9", &now);
    EXPECT_EQ(it.value, "5.0000");
    EXPECT_EQ(it.lastValue, "5.0000");
    EXPECT_EQ(it.updateTime, "2024-05-06 07:08:09,123.456000");
    EXPECT_EQ(it.updateTimeMs, 1287338019);
}

TEST_P(ItemValue, TimeTextAndMillisecondStamp) {
    Item it = item(0, 10, 0, 10, "I");
    // 2024-05-06 07:08:09 UTC; seconds × 1000 wraps modulo 2^32 before the µs are added.
    const timeval first = at(1714979289, 123456);
    update(it, "1", &first);
    EXPECT_EQ(it.updateTime, "2024-05-06 07:08:09,123.456000");
    EXPECT_EQ(it.updateTimeMs, 1287338019);
    EXPECT_EQ(it.updateInterval, 1287338019);  // from the initial stamp 0

    const timeval fiveMicros = at(1714979290, 5);
    update(it, "1", &fiveMicros);
    EXPECT_EQ(it.updateTime, "2024-05-06 07:08:10,0.005000");
}

TEST_P(ItemValue, IntervalTruncatesEachStampFirst) {
    Item it = item(0, 10, 0, 10, "I");
    const timeval a = at(1000, 900);     // 1000000.9 ms → 1000000
    const timeval b = at(1000, 251500);  // 250.6 ms later → 1000251
    update(it, "1", &a);
    update(it, "1", &b);
    EXPECT_EQ(it.updateInterval, 251);
}

TEST_P(ItemValue, StampAndIntervalWrapAt32Bits) {
    Item it = item(0, 10, 0, 10, "I");
    const timeval before = at(2147483, 500000);  // 2147483500 ms
    const timeval after = at(2147484, 0);        // 2147484000 wraps to -2147483296
    update(it, "1", &before);
    EXPECT_EQ(it.updateTimeMs, 2147483500);
    update(it, "1", &after);
    EXPECT_EQ(it.updateTimeMs, -2147483296);
    EXPECT_EQ(it.updateInterval, 500);

    const timeval nearTop = at(2147483, 999999);  // 2147483999.999 ms clamps to INT32_MAX
    update(it, "1", &nearTop);
    EXPECT_EQ(it.updateTimeMs, 2147483647);
}

TEST_P(ItemValue, HugeValueIsStoredWholeAndCorrect) {
    Item it = item(0, 1, 0, 1e300, "UI");
    update(it, "1");
    EXPECT_GT(it.value.size(), 255u);
    EXPECT_EQ(it.value.substr(it.value.size() - 5), ".0000");
    EXPECT_EQ(std::strtod(it.value.c_str(), nullptr), 1e300);

    Item negative = item(0, 1, 0, -1e308, nullptr);
    update(negative, "1");
    EXPECT_EQ(std::strtod(negative.value.c_str(), nullptr), -1e308);
}

TEST_P(ItemValue, CopyGetsItsOwnMutex) {
    Item it = item(0, 10, 0, 10, "I");
    update(it, "2");
    pthread_mutex_lock(&it.mutex);
    Item copy = it;  // must not inherit the locked state
    pthread_mutex_unlock(&it.mutex);
    update(copy, "3");
    EXPECT_EQ(copy.value, "3.0000");
    EXPECT_EQ(copy.lastValue, "2.0000");
}

INSTANTIATE_TEST_SUITE_P(BothCopies, ItemValue, testing::Values(Copy::kPlugin, Copy::kHost),
                         [](const testing::TestParamInfo<Copy>& info) {
                             return info.param == Copy::kPlugin ? "Plugin" : "Host";
                         });

// The updates of one call share a clock that works out a second's local time once: each
// update's time text is still the one its own sample gives, as the second moves on, across a
// change of daylight saving time (Central European, 2026-03-29 01:00:00 UTC) and a year.
TEST(UpdateClock, EverySampleShowsItsOwnSecond) {
    const char* tz = std::getenv("TZ");
    const std::string saved = tz ? tz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const long kSwitch = 1774746000;  // 2026-03-29 01:00:00 UTC: 02:00 CET becomes 03:00 CEST
    const long kNewYear = 1798758000;  // 2027-01-01 00:00:00 CET
    const long seconds[] = {kSwitch - 2,  kSwitch - 1, kSwitch - 1, kSwitch,   kSwitch,
                            kSwitch + 1,  kSwitch - 1, kNewYear - 1, kNewYear, kNewYear};
    timeval sample{};
    UpdateClock clock(&sample);
    Item it;
    it.rawMax = it.engMax = 10;
    long usec = 0;
    for (long second : seconds) {
        sample.tv_sec = second;
        sample.tv_usec = usec;
        usec = (usec + 250001) % 1000000;
        storeValue(it, 1, clock);
        const time_t t = second;
        struct tm local = {};
        localtime_r(&t, &local);
        char want[80];
        std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d,%3lf",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<double>(sample.tv_usec) * 0.001);
        EXPECT_EQ(it.updateTime, want) << second;
    }
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ObjIdText, IsThirtySixLowerCaseCharacters) {
    const ObjId id{0x6E4EB430, 0x8BA5, 0x4142, {0x84, 0xB1, 0xD1, 0xBE, 0xF9, 0x79, 0x5B, 0xEC}};
    EXPECT_EQ(id.toString(), "6e4eb430-8ba5-4142-84b1-d1bef9795bec");
    EXPECT_EQ(ObjId{}.toString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(objIdText(id), id.toString());
}

}  // namespace
