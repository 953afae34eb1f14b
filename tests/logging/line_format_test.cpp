// The form of a log line: which fields each format shows, their separators, padding and
// cuts, and the port texts that fill them.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using logtest::matchesLine;

constexpr size_t kSetUp = ~size_t{0};  // keep the format the component's set-up gave

struct LineCase {
    uint8_t level;
    size_t format;
    const char* tag;
    long line;
    const char* expected;
};

// The first six rows are the set-up formats; the rest set the format of the level for the
// row and put the set-up's back afterwards.
const LineCase kLineCases[] = {
    {ELOG_LVL_ASSERT, kSetUp, "can_tulk", 42, "A/can_tulk [{T} {P} {I}] (dir/a.cpp fn:42)m 7"},
    {ELOG_LVL_ERROR, kSetUp, "can_tulk", 42, "E/can_tulk [{T}] m 7"},
    {ELOG_LVL_WARN, kSetUp, "can_tulk", 42, "W/can_tulk [{T}] m 7"},
    {ELOG_LVL_INFO, kSetUp, "can_tulk", 42, "I/can_tulk [{T}] m 7"},
    {ELOG_LVL_DEBUG, kSetUp, "can_tulk", 42, "D/can_tulk [{T} {P} {I}] (dir/a.cpp:42)m 7"},
    {ELOG_LVL_VERBOSE, kSetUp, "can_tulk", 42, "V/can_tulk [{T} {P} {I}] (dir/a.cpp:42)m 7"},
    // tag padding: short tags are filled up to 8, longer ones kept whole; one space follows
    {ELOG_LVL_INFO, kSetUp, "elog", 42, "I/elog     [{T}] m 7"},
    {ELOG_LVL_ERROR, kSetUp, "", 42, "E/         [{T}] m 7"},
    {ELOG_LVL_ERROR, kSetUp, "can_tulk_x", 42, "E/can_tulk_x [{T}] m 7"},
    // separators of the bracket and parenthesis groups
    {ELOG_LVL_ERROR, 0, "can_tulk", 42, "m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_LVL, "can_tulk", 42, "E/m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_TAG | ELOG_FMT_P_INFO, "can_tulk", 42, "can_tulk [{P}] m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_TIME | ELOG_FMT_T_INFO, "can_tulk", 42, "[{T} {I}] m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_P_INFO | ELOG_FMT_T_INFO, "can_tulk", 42, "[{P} {I}] m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_T_INFO | ELOG_FMT_FUNC, "can_tulk", 42, "[{I}] (fn)m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_DIR | ELOG_FMT_FUNC, "can_tulk", 42, "(dir/a.cpp fn)m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_DIR, "can_tulk", 42, "(dir/a.cpp)m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_FUNC | ELOG_FMT_LINE, "can_tulk", 42, "(fn:42)m 7"},
    // the line number keeps its first four characters
    {ELOG_LVL_ERROR, ELOG_FMT_DIR | ELOG_FMT_LINE, "can_tulk", 123456, "(dir/a.cpp:1234)m 7"},
    {ELOG_LVL_ERROR, ELOG_FMT_LINE, "can_tulk", -98765, "(-987)m 7"},
    {ELOG_LVL_INFO, ELOG_FMT_LINE, "can_tulk", 7, "(7)m 7"},
};

TEST(LineForm, EachLevelAndFieldCombinationGivesItsLine) {
    logtest::startLogging();
    for (const LineCase& c : kLineCases) {
        std::vector<std::string> lines;
        {
            LogCapture capture;
            const size_t setUp = c.level == ELOG_LVL_ASSERT ? 0xFF
                                 : c.level >= ELOG_LVL_DEBUG ? 0xBF
                                                             : 0x07;
            if (c.format != kSetUp) elog_set_fmt(c.level, c.format);
            elog_output(c.level, c.tag, "dir/a.cpp", "fn", c.line, "m %d", 7);
            elog_set_fmt(c.level, setUp);
            lines = capture.lines();
        }
        ASSERT_EQ(lines.size(), 1u) << c.expected;
        EXPECT_TRUE(matchesLine(lines[0], c.expected)) << lines[0] << "\nexpected " << c.expected;
    }
}

// The banner is the first line the facility writes; lines logged before elog_start are gone.
TEST(LineForm, BannerComesFirstAndEarlierLinesAreDropped) {
    logtest::startLogging();
    const std::string file = logtest::readFile(testenv::logFilePath());
    const std::string first = file.substr(0, file.find('\n'));
    EXPECT_TRUE(matchesLine(first, "I/elog     [{T}] EasyLogger V2.2.99 is initialize success."))
        << first;
    EXPECT_EQ(file.find("before start"), std::string::npos);
}

TEST(LineForm, LongLinesAreCutTo511BytesAndTheNewline) {
    logtest::startLogging();
    const std::string message(600, 'x');
    const std::string longTag(600, 't');
    std::vector<std::string> infos;
    std::vector<std::string> errors;
    {
        LogCapture capture;
        elog_output(ELOG_LVL_INFO, "can_tulk", "f", "fn", 1, "%s", message.c_str());
        // 512 bytes leave the buffer in two pieces; an error in between would split the line
        elog_flush();
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "%s", message.c_str());
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "%s", std::string(471, 'y').c_str());
        elog_output(ELOG_LVL_ERROR, "can_tulk", "f", "fn", 1, "%s", std::string(472, 'y').c_str());
        // a header alone can exceed the line: the message is left out
        elog_output(ELOG_LVL_ERROR, longTag.c_str(), "f", "fn", 1, "gone");
        for (const std::string& line : capture.lines())
            (line.compare(0, 2, "I/") == 0 ? infos : errors).push_back(line);
    }
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_TRUE(matchesLine(infos[0], "I/can_tulk [{T}] " + std::string(471, 'x')));  // 40 + 471
    EXPECT_TRUE(matchesLine(errors[0], "E/can_tulk [{T}] " + std::string(471, 'x')));
    EXPECT_EQ(errors[1].size(), 511u);  // exactly full: nothing cut
    EXPECT_EQ(errors[2].size(), 511u);
    EXPECT_EQ(errors[2].back(), 'y');
    EXPECT_EQ(errors[3], "E/" + longTag.substr(0, 509));
}

TEST(PortText, TimeIsTheLocalSecondAndItsMicroseconds) {
    logtest::startLogging();
    auto secondText = [](time_t t) {
        struct tm local;
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    // The clock the time text reads: time() reads a coarse clock that can lag it by a tick
    // just after a second begins.
    auto now = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    };
    // Twice, across a change of second, so a cached second part cannot go stale.
    for (int round = 0; round < 2; ++round) {
        const time_t before = now();
        elog_port_output_lock();
        const std::string text = elog_port_get_time();
        elog_port_output_unlock();
        const time_t after = now();
        ASSERT_EQ(text.size(), 26u) << text;
        EXPECT_TRUE(std::regex_match(text, std::regex(logtest::kTimePattern))) << text;
        const std::string second = text.substr(0, 19);
        EXPECT_TRUE(second == secondText(before) || second == secondText(after)) << text;
        if (round == 0) {
            while (now() == after) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

TEST(PortText, ProcessAndThreadTexts) {
    logtest::startLogging();
    elog_port_output_lock();
    const std::string process = elog_port_get_p_info();
    const std::string thread = elog_port_get_t_info();
    elog_port_output_unlock();
    EXPECT_EQ(process, logtest::processText());
    EXPECT_EQ(thread, logtest::threadText());
    EXPECT_LE(thread.size(), 9u);
}

}  // namespace
