// Deferred lines (the plug-in's CT_LOG_I: arguments copied at the call, formatted by the
// drain thread) against lines whose message is formatted at the call (elog_output) and
// against the C library: byte for byte, for every conversion the plug-in uses and the ones
// that go to the C library, texts cut at 511 bytes, texts read no further than their
// precision (at the end of a readable page), and texts changed after the call. What a
// deferred line cannot reproduce is refused at compile time (the scan of the format here;
// tests/logging/refused/ shows that such a call does not compile).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LogCapture.h"

namespace {

// The line after its time text: the time of two calls differs, nothing else may.
std::string afterTime(const std::string& line) {
    const size_t at = line.find(']');
    return at == std::string::npos ? line : line.substr(at);
}

struct Pair {
    std::string deferred, direct, libc;
};

template <typename... Args>
std::string libcMessage(const char* format, Args... args) {
    char text[4096];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The same call both ways, on one source line.
#define BOTH(format, ...)                                                                     \
    do {                                                                                      \
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", format, ##__VA_ARGS__);               \
        elog_output(ELOG_LVL_INFO, "can_tulk", __FILE__, __func__, __LINE__, format,          \
                    ##__VA_ARGS__);                                                           \
        wanted.push_back(std::string(format));                                                \
    } while (0)

// The same, with other arguments for the line made at the call.
#define ELOG_DETAIL_ARGS(...) __VA_ARGS__
#define PAIR(format, deferredArgs, directArgs)                                                \
    do {                                                                                      \
        ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, "can_tulk", format, ELOG_DETAIL_ARGS deferredArgs); \
        elog_output(ELOG_LVL_INFO, "can_tulk", __FILE__, __func__, __LINE__, format,          \
                    ELOG_DETAIL_ARGS directArgs);                                             \
        wanted.push_back(std::string(format));                                                \
    } while (0)

TEST(DeferredLine, SameBytesAsTheLineFormattedAtTheCall) {
    logtest::startLogging();
    int local = 0;
    const void* pointer = &local;
    const char* nullText = std::getenv("CAN_TULK_NEVER_SET");  // null, unknown to the compiler
    const std::string long600(600, 'L');
    const char* text = "写功能码";
    // Texts without a NUL that end where a no-access page begins: reading one byte further
    // than printf would faults.
    GuardedBytes name({'c', 'e', 'l', 'l'});
    const char* edge = reinterpret_cast<const char*>(name.data());
    const std::string hex16 = "0123456789abcdef";
    GuardedBytes sixteen(std::vector<uint8_t>(hex16.begin(), hex16.end()));
    const char* edge16 = reinterpret_cast<const char*>(sixteen.data());
    const std::string a15(15, 'a'), b16(16, 'b'), c17(17, 'c'), d40(40, 'd');
    // Lines of one or two whole texts, stored in one call that finds a short text's end a word at
    // a time: every length around the words and the most that call copies itself, at every
    // alignment, and a text whose NUL is the last byte before a no-access page.
    const std::string utf8 = "起始地址 0x7e";
    std::vector<char> texts(4 + 100 + 1);
    GuardedBytes endOfPage({'t', 'a', 'i', 'l', 'e', 'n', 'd', '\0'});
    const char* pageEnd = reinterpret_cast<const char*>(endOfPage.data());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>("unsigned");
    const signed char* signedBytes = reinterpret_cast<const signed char*>("signed");
    unsigned char mutableBytes[] = "mutable";
    std::vector<std::string> wanted;
    std::vector<std::string> lines;
    for (size_t fields : {size_t{0x07}, size_t{ELOG_FMT_ALL}, size_t{ELOG_FMT_LINE | ELOG_FMT_TAG}}) {
        SCOPED_TRACE(fields);
        wanted.clear();
        {
            LogCapture capture;
            elog_set_fmt(ELOG_LVL_INFO, fields);
            // the plug-in's conversions
            BOTH("onRead");
            BOTH("Converted Parameter ID: 0x%x", 0x300abu);
            BOTH("stationAddr = %d %d %d", INT_MIN, -1, INT_MAX);
            BOTH("%02X %02X %02x", 0u, 0xabu, 0x5u);
            BOTH("Number of items with ID 0x%x: %zu", 0x10000u, static_cast<size_t>(12345));
            BOTH("%zu of %lu", ~size_t{0} - 1, ~0UL);  // two whole registers of arguments
            BOTH("Channel pointer: %p", pointer);
            BOTH("%s, 对只读点进行非法写操作,点信息(UUID-%s,名称-%s)", text, "ab", "");
            BOTH("%d %i %u %ld %lu %lx %zd", 0, 42, 4294967295u, -5L, 5UL, 0xffffffffUL,
                 static_cast<ssize_t>(-3));
            BOTH("%05d|%-5d|%5d|%-6s|%6s|%c%c|%3c|100%%", -42, -42, 42, "ab", "cd", 'o', 'k', 'x');
            BOTH("char %d short %d bool %d enum %d", static_cast<char>(65),
                 static_cast<short>(-7), true, ELOG_NO_ERR);
            // conversions the C library makes
            BOTH("%.3s|%+d|% d|%#x|%*d", "abcdef", 5, 5, 255u, 4, 9);
            BOTH("%-*d|%.*d|%.*s", -4, 9, -1, 7, 2, "xyz");
            BOTH("%hd %hhu %lld %llu %jd", 70000, 300, -1LL, 18446744073709551615ULL,
                 static_cast<intmax_t>(INT64_MIN));
            BOTH("%f %e %g %10.3f %a", 1.5, -0.25, 1e300, 3.14159, 0.5);
            BOTH("%s|%p|%5s|%-7p|", nullText, static_cast<void*>(nullptr), nullText,
                 static_cast<void*>(nullptr));
            BOTH("%p is the text's address", text);
            BOTH("%.*s|%s", 3, "abcdef", "z");
            // a precision reads no further than printf does; a text shown by %p is not read
            // (the line made at the call gets a copy with a NUL: AddressSanitizer's printf
            // reads a text to its NUL whatever the precision)
            PAIR("%.4s|%.*s|%.0s|%.2s", (edge, 4, edge, edge, edge), ("cell", 4, "cell", "cell", "cell"));
            PAIR("%-6.4s|%6.*s|", (edge, 3, edge), ("cell", 3, "cell"));
            BOTH("%.*s|%.*s", -1, "all of it", 0, "none");
            BOTH("%p at the page's end", static_cast<const void*>(edge));
            BOTH("%p", edge);
            // texts of bytes
            BOTH("%s %s %s|%5s|%.3s", bytes, signedBytes, mutableBytes, bytes, signedBytes);
            // texts around the length whose end the call finds itself, whole and cut
            BOTH("%s|%s|%s|%s|%s", a15.c_str(), b16.c_str(), c17.c_str(), d40.c_str(), "");
            BOTH("%.16s|%.17s|%.15s|%.16s|%.*s", c17.c_str(), b16.c_str(), b16.c_str(), a15.c_str(), 16, d40.c_str());
            PAIR("%.16s|%.*s", (edge16, 16, edge16), (hex16.c_str(), 16, hex16.c_str()));
            // whole texts, one or two
            for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 35, 36, 37, 55, 56, 59, 60,
                                  61, 62, 63, 64, 65, 100}) {
                for (size_t offset = 0; offset < 4; ++offset) {
                    std::fill(texts.begin(), texts.end(), 'x');
                    char* text = texts.data() + offset;
                    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i + offset) % 26);
                    text[length] = '\0';
                    BOTH("%s", text);
                    BOTH("%s: %s", text, "1");
                    BOTH("%s: %s", "FrameType", text);
                }
                elog_flush();  // many lines: none may be dropped
            }
            BOTH("%s: %s", utf8.c_str(), nullText);
            BOTH("%s: %s", nullText, utf8.c_str());
            BOTH("%s|%s", pageEnd, pageEnd + 4);
            BOTH("%s", pageEnd + 1);
            BOTH("%-12s|%5s", "key", "v");
            BOTH("%s: %s", bytes, mutableBytes);
            BOTH("%s%s", long600.c_str(), "after a long one");
            // cut at 511 bytes with the header
            BOTH("%s", long600.c_str());
            BOTH("%s%d", std::string(480, 'y').c_str(), 1234567);
            BOTH("%s%s", long600.c_str(), long600.c_str());
            elog_set_fmt(ELOG_LVL_INFO, 0x07);
            lines = capture.lines();
        }
        ASSERT_EQ(lines.size(), 2 * wanted.size());
        for (size_t i = 0; i < wanted.size(); ++i) {
            EXPECT_EQ(afterTime(lines[2 * i]), afterTime(lines[2 * i + 1])) << wanted[i];
            EXPECT_LE(lines[2 * i].size(), 511u);
            if (fields & ELOG_FMT_TIME) {
                EXPECT_TRUE(logtest::isTimeText(lines[2 * i].substr(lines[2 * i].find('[') + 1, 26)))
                    << lines[2 * i];
            }
        }
    }
    // and the message is the C library's
    {
        LogCapture capture;
        CT_LOG_I("%s|%d|%p|%.2f", "abc", -17, pointer, 2.5);
        lines = capture.messages();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], libcMessage("%s|%d|%p|%.2f", "abc", -17, pointer, 2.5));
}

// Texts are copied at the call: what the caller's buffer holds later does not matter.
TEST(DeferredLine, TextsChangedAfterTheCallShowWhatTheyHeldAtIt) {
    logtest::startLogging();
    std::vector<std::string> messages;
    {
        LogCapture capture;
        char buffer[32];
        std::strcpy(buffer, "before");
        std::string owned = "owned text";
        CT_LOG_I("buffer=%s owned=%s", buffer, owned.c_str());
        std::strcpy(buffer, "after!");
        owned.assign(100, 'x');  // reallocates: the old bytes are freed
        CT_LOG_I("buffer=%s", buffer);
        messages = capture.messages();
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"buffer=before owned=owned text", "buffer=after!"}));
}

// A line the level filter leaves out is not recorded, and its arguments are not computed.
TEST(DeferredLine, FilteredLinesAreNotEvenComputed) {
    logtest::startLogging();
    int computed = 0;
    auto argument = [&computed] { return ++computed; };
    std::vector<std::string> messages;
    {
        LogCapture capture;
        elog_set_filter_lvl(ELOG_LVL_WARN);
        CT_LOG_I("left out %d", argument());
        CT_LOG_W("kept %d", argument());
        EXPECT_FALSE(CT_LOG_ENABLED(ELOG_LVL_INFO));
        elog_set_filter_lvl(ELOG_LVL_VERBOSE);
        CT_LOG_I("kept again %d", argument());
        messages = capture.messages();
    }
    EXPECT_EQ(computed, 2);
    EXPECT_EQ(messages, (std::vector<std::string>{"kept 1", "kept again 2"}));
}

}  // namespace

namespace {

using elog_detail::FormatScan;
using elog_detail::kNoCopy;
using elog_detail::kPrecisionBefore;
using elog_detail::scanFormat;

// The scan is made at compile time: a format it refuses stops the build.
static_assert(scanFormat("%m").errnoText && scanFormat("%1$d").positional &&
                  scanFormat("%ls").wide && scanFormat("%600s").wideText,
              "refused at compile time");
static_assert(scanFormat("%.4s").copy[0] == 4, "a precision limits the copy");

std::string refusals(const FormatScan& s) {
    std::string r;
    if (s.errnoText) r += "errno ";
    if (s.count) r += "count ";
    if (s.positional) r += "positional ";
    if (s.wide) r += "wide ";
    if (s.wideText) r += "wideText ";
    return r;
}

struct ScanCase {
    const char* format;
    std::vector<int> copy;  // per argument: bytes of a text copied at most, or kNoCopy / kPrecisionBefore
    const char* refused;    // what a record cannot reproduce
};

const ScanCase kScanCases[] = {
    {"plain text, 100%% sure", {}, ""},
    {"%s|%d|%p", {511, kNoCopy, kNoCopy}, ""},
    {"%.4s %.0s %.600s %-8.3s", {4, 0, 511, 3}, ""},
    {"%.*s", {kNoCopy, kPrecisionBefore}, ""},
    {"%*d|%-*.*f|%s", {kNoCopy, kNoCopy, kNoCopy, kNoCopy, kNoCopy, 511}, ""},
    {"%511s|%lu|%zu|%hhx|%lld", {511, kNoCopy, kNoCopy, kNoCopy, kNoCopy}, ""},
    {"%c%lc", {kNoCopy, kNoCopy}, "wide "},
    {"%m", {}, "errno "},
    {"%s: %m", {511}, "errno "},
    {"%n", {kNoCopy}, "count "},
    {"%1$d %2$s", {kNoCopy, 511}, "positional "},
    {"%*1$d", {kNoCopy, kNoCopy}, "positional "},
    {"%ls", {kNoCopy}, "wide "},
    {"%S", {kNoCopy}, "wide "},
    {"%512s", {511}, "wideText "},
    {"%*s", {kNoCopy, 511}, "wideText "},
    {"%-600.3s", {3}, "wideText "},
};

// Which argument's text a record copies, and how much; what it refuses, and why.
TEST(DeferredFormatScan, TextsCopiedAndFormatsRefused) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.format);
        const FormatScan s = scanFormat(c.format);
        EXPECT_EQ(s.args, c.copy.size());
        for (size_t i = 0; i < c.copy.size() && i <= elog_detail::kArgsMax; ++i)
            EXPECT_EQ(s.copy[i], c.copy[i]) << "argument " << i;
        EXPECT_EQ(refusals(s), c.refused);
    }
}

}  // namespace
