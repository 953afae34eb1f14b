/*
 * Feeds single CAN log lines to parseLogLine and compares the resulting frame, kind and direction,
 * or the error text, with what a table row expects. The first table also sends the parsed line
 * back through formatLogLine, which holds parser and printer to the same text form. Rows do not
 * influence each other, because a loop pass starts with a fresh LogLine and error text. Refusals
 * are matched by a part of the message, so the rest of the wording can change without touching the
 * tests.
 */
#include <gtest/gtest.h>

#include "TestFrames.h"
#include "tools/Candump.h"

using namespace tools;

namespace {


}  // namespace

// The examples of the header comment, both ways.
TEST(Candump, ExamplesParseAndPrintBack) {
    struct Case {
        const char* text;
        CanFrame frame;
        // The mark expected after the data, or 0 when the line carries none.
        char direction;
    } cases[] = {
        {"(1700000000.000100) can0 7F0#0102000000000000 T", frame(0x7F0, false, {1, 2, 0, 0, 0, 0, 0, 0}), 'T'},
        {"(1700000000.000200) can0 000B0010#0004 T", frame(0xB0010, true, {0, 4}), 'T'},
        {"(1700000000.000350) can0 000B0010#020B00640000FFFF R",
         frame(0xB0010, true, {0x02, 0x0B, 0x00, 0x64, 0x00, 0x00, 0xFF, 0xFF}), 'R'},
        {"(1700000000.000400) can0 180#", frame(0x180, false, {}), 0},
        {"(0000000001.999999) vcan12 1FFFFFFF#FF", frame(0x1FFFFFFF, true, {0xFF}), 0},
    };
    for (const auto& c : cases) {
        LogLine line;
        std::string error;
        // Ends the test at the first refused line, as the comparisons below mean nothing after a
        // failed parse.
        ASSERT_TRUE(parseLogLine(c.text, line, error)) << c.text << ": " << error;
        EXPECT_EQ(line.frame, c.frame) << c.text;
        EXPECT_EQ(line.direction, c.direction) << c.text;
        std::string printed = formatLogLine(line);
        // Seconds are printed without leading zeros.
        EXPECT_EQ(printed, std::string(c.text).find("(0000000001") == 0
                               ? "(1.999999) vcan12 1FFFFFFF#FF" : std::string(c.text));
    }
}

// The extended flag sets the printed width, not the size of the number: 0x12 becomes 00000012 with
// the flag and 012 without it. Microseconds are padded to six digits, so 7 prints as 000007.
TEST(Candump, ExtendedIdsKeepEightDigitsAndStandardThree) {
    LogLine line;
    line.seconds = 5;
    line.micros = 7;
    line.iface = "can0";
    line.frame = frame(0x12, true, {});
    EXPECT_EQ(formatLogLine(line), "(5.000007) can0 00000012#");
    line.frame = frame(0x12, false, {0xab});
    EXPECT_EQ(formatLogLine(line), "(5.000007) can0 012#AB");
}

TEST(Candump, AcceptsCandumpVariants) {
    LogLine line;
    std::string error;
    ASSERT_TRUE(parseLogLine("(1.000001) can0 7f0#01.02.0a\r\n", line, error)) << error;
    EXPECT_EQ(line.frame, frame(0x7F0, false, {1, 2, 10}));
}

// Digit counts decide several rows: 7F00 has four where three or eight are needed, and 012 is an
// odd number. In ##0011 the first 0 is the flags digit, which leaves 011, odd again.
TEST(Candump, RejectsWhatIsNotALogLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "'('"},
        {"1700000000.000100 can0 7F0#01", "'('"},
        {"(1700000000.0001) can0 7F0#01", "6 digits"},
        {"(1700000000.99999999999999) can0 7F0#01", "6 digits"},  // more than an int holds
        {"(1700000000.000100)can0 7F0#01", "space"},
        {"(1700000000.000100) can0", "ID#DATA"},
        {"(1700000000.000100) can0 7F0", "ID#DATA"},
        {"(1700000000.000100) can0 7F00#01", "3 (standard) or 8"},
        {"(1700000000.000100) can0 800#01", "above 7FF"},
        {"(1700000000.000100) can0 40000000#01", "above 1FFFFFFF"},
        {"(1700000000.000100) can0 7G0#01", "not hexadecimal"},
        {"(1700000000.000100) can0 7F0#012", "pairs"},
        {"(1700000000.000100) can0 7F0#010203040506070809", "more than 8"},
        {"(1700000000.000100) can0 7F0#R01", "a remote frame carries no data"},
        {"(1700000000.000100) can0 7F0#R9", "a remote frame carries no data"},
        {"(1700000000.000100) can0 7F0##", "one hexadecimal digit of flags"},
        {"(1700000000.000100) can0 7F0##G0112", "one hexadecimal digit of flags"},
        {"(1700000000.000100) can0 7F0##0011", "pairs"},
        {"(1700000000.000100) can0 20000080##0112", "an error frame is no CAN FD frame"},
        {"(1700000000.000100) can0 7F0#01 X", "direction"},
    };
    for (const auto& c : cases) {
        LogLine line;
        std::string error;
        EXPECT_FALSE(parseLogLine(c.text, line, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
}

// What a capture of a busy bus holds besides classic frames: recognised, so that a replay
// can pass over them, with their identifier and direction.
TEST(Candump, OtherKindsOfFramesAreRecognised) {
    // 128 digits make 64 bytes, the most a CAN FD frame holds; the 1 after ## is the flags digit
    // and no data.
    const std::string fd64 = "(1.000001) can0 12345678##1" + std::string(128, 'A') + " R";
    struct Case {
        std::string text;
        FrameKind kind;
        // Expected without the error flag: 20000080 gives 0x80.
        uint32_t id;
        char direction;
    } cases[] = {
        {"(1.000001) can0 123#R", FrameKind::Remote, 0x123, 0},
        {"(1.000001) can0 123#r8 T", FrameKind::Remote, 0x123, 'T'},
        {"(1.000001) can0 12345678#R4_A", FrameKind::Remote, 0x12345678, 0},
        {"(1.000001) can0 123##1AA.BB", FrameKind::Fd, 0x123, 0},
        {"(1.000001) can0 123##0", FrameKind::Fd, 0x123, 0},
        {fd64, FrameKind::Fd, 0x12345678, 'R'},
        // An error frame as candump prints it: the flag 0x20000000 and the error class.
        {"(1.000001) can0 20000080#0000000000000000", FrameKind::Error, 0x80, 0},
        {"(1.000001) can0 3FFFFFFF#00 R", FrameKind::Error, 0x1FFFFFFF, 'R'},
        {"(1.000001) can0 1FFFFFFF#00", FrameKind::Classic, 0x1FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        LogLine line;
        std::string error;
        ASSERT_TRUE(parseLogLine(c.text, line, error)) << c.text << ": " << error;
        EXPECT_EQ(line.kind, c.kind) << c.text;
        EXPECT_EQ(line.frame.id, c.id) << c.text;
        EXPECT_EQ(line.direction, c.direction) << c.text;
    }
    // One byte over the limit: 130 digits are 65 bytes.
    LogLine line;
    std::string error;
    EXPECT_FALSE(parseLogLine("(1.000001) can0 123##1" + std::string(130, 'A'), line, error));
    EXPECT_NE(error.find("more than 64 data bytes"), std::string::npos) << error;
}
