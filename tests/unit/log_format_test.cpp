// The logging core formats messages itself for the conversions the plug-in uses; its bytes
// must be vsnprintf's, including where a long message is cut.
#include <gtest/gtest.h>

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/easylogger/src/elog_format.h"

namespace {

// The result is built from the returned count, not from a terminator, so a wrong length fails the
// comparison just as wrong bytes do.
std::string ours(size_t room, const char* format, ...) {
    char buf[600];
    va_list args;
    va_start(args, format);
    const size_t n = elog_format(buf, room, format, args);
    va_end(args);
    return std::string(buf, n);
}

// Here room excludes the terminating NUL, hence room + 1, which must stay within the 600 bytes of
// buf.
std::string libc(size_t room, const char* format, ...) {
    char buf[600];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, room + 1, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a cut one is clamped: 123456
    // with room 3 gives 6, and 3 bytes are kept. An error counts as empty text.
    const size_t len = n < 0 ? 0 : static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    return std::string(buf, len);
}

// A macro, because C variadic arguments cannot be passed on to two functions; each argument is
// therefore evaluated twice and must have no side effects.
#define SAME(room, ...) EXPECT_EQ(ours(room, __VA_ARGS__), libc(room, __VA_ARGS__))

TEST(LogFormat, ConversionsOfThePluginMatchTheCLibrary) {
    int local = 0;
    for (size_t room : {size_t{511}, size_t{7}, size_t{1}, size_t{0}}) {
        SCOPED_TRACE(room);
        SAME(room, "Converted Parameter ID: 0x%x", 0x300abu);
        SAME(room, "stationAddr = %d", -2147483647 - 1);
        SAME(room, "%d %i %u", 0, 42, 4294967295u);
        SAME(room, "%x %X", 0xdeadbeefu, 0xdeadbeefu);
        SAME(room, "%02X %02X %02x", 0u, 0xabu, 0x5u);
        // In the last conversion the minus flag overrides the zero flag, so 7 is padded with
        // spaces on the right.
        SAME(room, "%05d|%-5d|%5d|%0-5d", -42, -42, 42, 7);
        SAME(room, "%ld %lu %lx", -5L, 5UL, 0xffffffffUL);
        // Wider than 32 bits where long is: the digits' 64-bit steps.
        SAME(room, "%ld %lu %lx %lX %zu", LONG_MIN, ULONG_MAX, ULONG_MAX, 0x1234abcdUL, SIZE_MAX);
        SAME(room, "Items size: %zu %zd", static_cast<size_t>(12345), static_cast<ssize_t>(-3));
        SAME(room, "Channel pointer: %p", static_cast<void*>(&local));
        SAME(room, "[%8p]", static_cast<void*>(&local));
        SAME(room, "写功能码: %s, %-6s|%6s", "30000", "ab", "cd");
        SAME(room, "%c%c|%3c", 'o', 'k', 'x');
        SAME(room, "100%% %s", "done");
    }
}

TEST(LogFormat, OtherConversionsGoToTheCLibrary) {
    SAME(511, "%.3s|%+d|% d|%#x|%*d", "abcdef", 5, 5, 255u, 4, 9);
    // The length modifiers narrow the argument: 70000 prints as 4464 and 300 as 44.
    SAME(511, "%hd %hhu %lld %f %g", 70000, 300, -1LL, 1.5, 0.25);
    SAME(511, "%s|%p", static_cast<const char*>(nullptr), static_cast<void*>(nullptr));
    SAME(511, "%05s|%03c", "a", 'b');
    SAME(511, "trailing %");
    SAME(5, "%s then %.2f", "long text", 1.0);
}

TEST(LogFormat, LongMessagesAreCutAtTheRoom) {
    const std::string big(600, 'x');
    SAME(511, "%s", big.c_str());
    // The cut falls inside the number: 509 letters leave room for only "12".
    SAME(511, "%s%d", std::string(509, 'y').c_str(), 12345);
    SAME(3, "%d", 123456);
}

}  // namespace
