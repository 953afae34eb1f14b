// pcapng traces: what the writer lays out, what the reader takes (both byte orders, several
// sections and interfaces, other blocks and link types, time stamp units), and what it
// refuses, with the block where it went wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "PcapngBytes.h"
#include "PipeFeed.h"
#include "TestFrames.h"
#include "tools/Pcapng.h"

using namespace tools;

namespace {

// What a reader gives for `bytes` read through a pipe: "ID#DATA DIR @BLOCK" per frame, then
// what ended it.
struct Read {
    // Each entry ends with a space, so the expected texts do too; a frame without a direction has
    // no letter before its @.
    std::string frames;
    std::vector<LogLine> lines;
    SkippedFrames skipped;
    std::string error;
};

// Feeds the bytes through a pipe and collects frames until next() returns false, which it does
// both at a clean end and at a fault; the error text, empty in the first case, tells them apart.
// The name "pipe" given to the reader is what its messages start with. feed is declared before
// reader, so it is destroyed after it and the read end lasts as long as the reader.
Read readThroughPipe(const std::string& bytes) {
    Read r;
    PipeFeed feed(bytes);
    PcapngReader reader(feed.readEnd(), "pipe", true);
    TraceFrame f;
    while (reader.next(f)) {
        // A direction of 0 adds nothing. The std::string around the space is needed: adding a char
        // to a plain literal would move the pointer instead of appending the letter.
        r.frames += formatFrame(f.line.frame) + (f.line.direction ? std::string(" ") + f.line.direction : "") + " @" +
                    std::to_string(f.lineNumber) + " ";
        r.lines.push_back(f.line);
    }
    // Taken after the loop, when the reader has met the last frame or the fault and the counts are
    // complete.
    r.skipped = reader.skipped();
    r.error = reader.error();
    return r;
}

// Gives a path that ends as the test wants. mkstemp picks a unique stem, but its file is closed
// and removed at once, because the ending has to come after the six replaced characters. The test
// creates the file itself, and the destructor removes it; if it was never created, the failing
// remove does no harm.
struct TempPath {
    TempPath(const std::string& ending) {
        char tmpl[] = "/tmp/can_tulk_pcapng_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        std::remove(tmpl);
        path = std::string(tmpl) + ending;
    }
    ~TempPath() { std::remove(path.c_str()); }
    std::string path;
};

// The interface is fixed at can7, which differs from the can0 that written() gives its writer. A
// comparison of whole lines after a round trip therefore needs a writer opened with can7.
LogLine logLine(int64_t seconds, int32_t micros, const CanFrame& f, char direction) {
    LogLine l;
    l.seconds = seconds;
    l.micros = micros;
    l.iface = "can7";
    l.frame = f;
    l.direction = direction;
    return l;
}

// What the writer writes for `lines` on interface can0.
std::string written(const std::vector<LogLine>& lines) {
    // open_memstream sets buf and size reliably only after a flush or close, so the bytes are
    // copied after fclose, and the buffer is then the caller's to free.
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    {
        // The inner scope destroys the writer before its stream is closed, so nothing it does at
        // its end can touch a closed stream.
        PcapngWriter writer(out, "can0");
        for (const LogLine& l : lines) writer.write(l);
    }
    std::fclose(out);
    // The size is passed because the blocks are full of zero bytes, at the first of which a copy
    // by terminator would stop.
    const std::string bytes(buf, size);
    std::free(buf);
    return bytes;
}

// Puts a space before each byte but the first, which it knows by the text still being empty. The
// loop variable is unsigned char so that a byte such as E3 is not sign-extended to FFFFFFE3; four
// characters hold the space, two digits and the terminator.
std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

}  // namespace

// The writer's frames come back from the reader as they went in, told from a candump log by
// their first bytes whatever the file is named.
TEST(Pcapng, FramesWrittenAreReadBackAsTheyWere) {
    // The values sit at the edges: microseconds 0, 1 and 999999, the time 0, seconds beyond a
    // signed 32-bit count (4102444800), no data and a full 8 bytes, no direction, and the largest
    // identifier of both kinds. Identifier 0x12 is extended although it would fit a standard
    // frame, so the kind must be stored and not derived from the value. The times also go back and
    // forth, so the order in the file has to be kept, not sorted.
    const std::vector<LogLine> written = {
        logLine(1700000000, 0, frame(0x7F0, false, {1, 2, 0, 0, 0, 0, 0, 0}), 'T'),
        logLine(1700000000, 1, frame(0x7F0, false, {0, 0, 0, 1, 0, 0, 0, 0}), 'R'),
        logLine(1700000000, 999999, frame(0xB0010, true, {0, 4}), 'T'),
        logLine(1700000001, 500000, frame(0x1FFFFFFF, true, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}), 'R'),
        logLine(0, 0, frame(0x000, false, {}), 0),
        logLine(4102444800, 7, frame(0x7FF, false, {0x5A}), 'R'),
        logLine(1700000002, 3, frame(0x12, true, {}), 'T'),
    };
    for (const char* ending : {".pcapng", ".log"}) {
        TempPath file(ending);
        std::FILE* out = std::fopen(file.path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        {
            // can7 is the interface name in the lines as well, since the name read back comes from
            // the interface block and is part of the text compared below.
            std::unique_ptr<TraceWriter> writer = traceWriter(TraceFormat::Pcapng, out, "can7");
            for (const LogLine& l : written) writer->write(l);
            // Asked while the writer still exists; the scope then ends it before fclose.
            EXPECT_EQ(writer->error(), "");
        }
        std::fclose(out);
        std::string error;
        std::unique_ptr<FrameSource> source = openTrace(file.path, error);
        ASSERT_TRUE(source) << error;
        EXPECT_STREQ(source->recordName(), "block") << ending;
        TraceFrame f;
        for (size_t i = 0; i < written.size(); ++i) {
            ASSERT_TRUE(source->next(f)) << ending << " " << i << ": " << source->error();
            EXPECT_EQ(f.lineNumber, long(i + 3)) << "the section header and the interface come first";
            EXPECT_EQ(formatLogLine(f.line), formatLogLine(written[i])) << ending;
            EXPECT_EQ(f.line.kind, FrameKind::Classic);
        }
        // False with an empty error is the clean end of a trace; false with a text would be a
        // fault.
        EXPECT_FALSE(source->next(f));
        EXPECT_EQ(source->error(), "");
        EXPECT_EQ(source->skipped().total(), 0);
    }
    // And a candump log named .pcapng is still read as one.
    TempPath named(".pcapng");
    // The opposite case to the .log file above: text content under a pcapng ending.
    std::ofstream(named.path) << "(1.000001) can0 7F0#01 T\n";
    std::string error;
    std::unique_ptr<FrameSource> candump = openTrace(named.path, error);
    ASSERT_TRUE(candump) << error;
    EXPECT_STREQ(candump->recordName(), "line");
}

// The bytes of the example in Pcapng.h: a reader of the header comment can take them as they
// stand.
TEST(Pcapng, WriterLaysOutTheBlocksAsTheHeaderShows) {
    // Three blocks follow one another: 28 bytes of section header, 32 of interface description,
    // then the 60 of the packet, which is why the checks below cut at 28 and 60.
    const std::string bytes = written({logLine(1700000000, 200, frame(0xB0010, true, {0, 4}), 'T')});
    // The magic 1A2B3C4D stands as 4D 3C 2B 1A, so the section is little-endian. The eight FF
    // bytes are the section length -1, which pcapng defines as not specified.
    EXPECT_EQ(hex(bytes.substr(0, 28)),
              "0A 0D 0D 0A 1C 00 00 00 4D 3C 2B 1A 01 00 00 00 FF FF FF FF FF FF FF FF 1C 00 00 00");
    // The name is the one given to the writer, can0, not the can7 of the line.
    EXPECT_EQ(hex(bytes.substr(28, 32)),
              "01 00 00 00 20 00 00 00 E3 00 00 00 10 00 00 00 02 00 04 00 63 61 6E 30 00 00 00 00 20 00 00 00")
        << "link type 227, snap length 16, if_name can0, end of options";
    // The time is split into two halves, the high one first: 0x00060A24 and 0x181E40C8 make
    // 1700000000000200 microseconds. The captured length is 16 although the frame has 2 data
    // bytes: 8 of SocketCAN header and a data field filled with zeros to 8. The identifier 80 0B
    // 00 10 is big-endian even in a little-endian section, with the top bit marking an extended
    // frame. The last option, flags with the value 2, means outbound and comes from the direction
    // T.
    EXPECT_EQ(hex(bytes.substr(60)),
              "06 00 00 00 3C 00 00 00 00 00 00 00 24 0A 06 00 C8 40 1E 18 10 00 00 00 10 00 00 00 "
              "80 0B 00 10 02 00 00 00 00 04 00 00 00 00 00 00 "
              "02 00 04 00 02 00 00 00 00 00 00 00 3C 00 00 00");
}

// A capture of another tool: a big-endian section with a CAN interface and an Ethernet one,
// blocks of other types, then a little-endian section whose interfaces start from 0 again,
// with frames of other kinds, an obsolete Packet Block and a Simple one.
TEST(Pcapng, ReadsBothByteOrdersSeveralSectionsAndInterfaces) {
    // The last argument of packet() is the flags value: 2 is read back as T and 1 as R, and
    // without it the frame has no direction.
    Capture c;
    c.section(true)
        .interface(227, {{2, "can1"}})
        .interface(1, {{2, "eth0"}})
        .block(4, c.n16(1) + c.n16(8) + std::string("\x0a\x00\x00\x01host", 8) + c.n32(0))  // name resolution
        .packet(0, 1700000000000001ULL, socketCan(0x800B0010, {0, 4}), 2)
        .packet(1, 1700000000000002ULL, std::string(60, '\x55'))  // Ethernet: passed over
        .block(0x40000BAD, std::string(8, '\x01'))               // custom block
        .packet(0, 1700000000000003ULL, socketCan(0x000007F0, {0, 0, 0, 1}), 1);
    // Interface 0 now means the nanosecond interface described here and no longer can1. Its offset
    // of 10 s counts for the obsolete Packet Block as well.
    c.section(false)
        .interface(227, {{9, "\x09"}, {14, c.n32(10) + c.n32(0)}})  // nanoseconds, 10 s later
        .packet(0, 1700000000123456789ULL, socketCan(0x00000180, {1, 2, 3}))
        .packet(0, 0, socketCan(0x40000123, {}))                           // remote
        .packet(0, 0, socketCan(0x20000080, {0, 0, 0, 0, 0, 0, 0, 0}))     // error
        .packet(0, 0, socketCan(0x00000123, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x04, 72))  // CAN FD, FDF
        .packet(0, 0, socketCan(0x00000123, {1}, 0, 72))                    // CAN FD by its length
        .packet(0, 0, socketCanWithLength(0x00000123, 0x80, 16))            // CAN XL (XLF)
        .obsoletePacket(0, 2000000000, socketCan(0x7F0, {2, 2, 0, 0, 0, 0, 0, 0}))
        .block(3, c.n32(16) + socketCan(0x7F0, {}));  // Simple Packet Block: no time stamp
    const Read r = readThroughPipe(c.bytes);
    // Block numbers run on through the whole capture, passed-over blocks and section headers
    // included. The second section header is block 9 and its interface block 10, so the first
    // frame after them is @11; the six frames of other kinds push the obsolete packet to @17.
    EXPECT_EQ(r.frames, "000B0010#0004 T @5 7F0#00000001 R @8 180#010203 @11 7F0#0202000000000000 @17 ");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0].iface, "can1");
    EXPECT_EQ(r.lines[0].seconds, 1700000000);
    EXPECT_EQ(r.lines[0].micros, 1);
    EXPECT_EQ(r.lines[2].iface, "interface0") << "an interface without if_name";
    EXPECT_EQ(r.lines[2].seconds, 1700000010);
    // 123456789 ns become 123456 microseconds: the rest is cut off, not rounded up to 123457.
    EXPECT_EQ(r.lines[2].micros, 123456);
    EXPECT_EQ(r.lines[3].seconds, 12) << "2 s in nanoseconds, and the offset";
    EXPECT_EQ(r.skipped.remote, 1);
    EXPECT_EQ(r.skipped.error, 1);
    // Two CAN FD frames, one known by its flag and one by its length of 72, and the CAN XL frame,
    // which is counted with them.
    EXPECT_EQ(r.skipped.canFd, 3);
    // Name resolution and custom blocks carry no packet and are not in this count.
    EXPECT_EQ(r.skipped.otherPackets, 2) << "the Ethernet packet and the Simple Packet Block";
}

// The top bit of if_tsresol chooses the base, and the other seven bits are the negative exponent:
// 0x94 is 2^-20, so a count of 1700000000 * 2^20 + 2^19 is half a second past 1700000000. The rows
// for 10^-19 and 2^-63 have counts near the top of 64 bits, where multiplying by a million before
// dividing would overflow: 2^64 - 1 units of 10^-19 s are 1.844674 s.
TEST(Pcapng, TimeStampsInTheInterfacesUnits) {
    struct Case {
        // The zero resolution, whole seconds, must be built with a length of 1. A plain "\0"
        // literal would give an empty string and so mean that the option is left out.
        std::string tsresol;  // empty: none (microseconds)
        int64_t offset;
        uint64_t units;
        int64_t seconds;
        int32_t micros;
    } cases[] = {
        {"", 0, 1700000000999999ULL, 1700000000, 999999},
        {"\x06", 0, 1700000000000001ULL, 1700000000, 1},
        {"\x09", 0, 1700000000999999999ULL, 1700000000, 999999},
        {"\x03", 0, 1700000000123ULL, 1700000000, 123000},
        {std::string(1, '\0'), 0, 1700000000ULL, 1700000000, 0},
        {"\x13", 0, 18446744073709551615ULL, 1, 844674},               // 10^-19 s
        {"\x94", 0, (1700000000ULL << 20) | (1 << 19), 1700000000, 500000},  // 2^-20 s
        {"\xBF", 0, 0xC000000000000000ULL, 1, 500000},                 // 2^-63 s
        {"\x80", 0, 42, 42, 0},                                        // 2^0 s
        {"", -1700000000, 1700000000000005ULL, 0, 5},
    };
    for (const Case& t : cases) {
        Capture c;
        std::vector<std::pair<uint16_t, std::string>> options;
        if (!t.tsresol.empty()) options.push_back({9, t.tsresol});
        c.section();
        // The signed 64-bit offset goes in as two 32-bit halves, the low one first. For
        // -1700000000 they are 0x9AAC0F00 and 0xFFFFFFFF; the high half carries the sign.
        if (t.offset) options.push_back({14, c.n32(uint32_t(t.offset)) + c.n32(uint32_t(uint64_t(t.offset) >> 32))});
        c.interface(227, options).packet(0, t.units, socketCan(0x7F0, {}));
        const Read r = readThroughPipe(c.bytes);
        ASSERT_EQ(r.lines.size(), 1u) << t.units << ": " << r.error;
        EXPECT_EQ(r.lines[0].seconds, t.seconds) << t.units;
        EXPECT_EQ(r.lines[0].micros, t.micros) << t.units;
    }
}

// What cannot be read ends the trace where it went wrong: the block and what is wrong with it.
TEST(Pcapng, MalformedCapturesAreRefusedWithTheirBlock) {
    // A section header and an interface description, 28 bytes each, so that what a case adds is
    // block 3 and starts at byte 56.
    const auto start = [] {
        Capture c;
        c.section().interface(227, {{2, "can0"}});
        return c;
    };
    // 16 bytes: the SocketCAN header and a data field filled up to 8. A packet block around it
    // takes 28 + 16 + 4 = 48 bytes, the length seen in several messages below.
    const std::string data = socketCan(0x7F0, {1});
    // Used just for its n16 and n32, which build fields of hand-made blocks; its own bytes are
    // never read.
    Capture c = start();
    // The whole message is compared, so a change of wording in the reader has to be made here too.
    // The two huge blocks differ on purpose: the size limit refuses a packet block by its stated
    // length, whereas a block of another type may have any length and fails when the data runs
    // out, here after 8 + 100 = 108 bytes.
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"not pcapng", start().bytes.substr(28), "pipe: block 1: not a pcapng file: it starts with a block of type "
                                                 "0x00000001, not a Section Header Block (0x0A0D0D0A)"},
        {"wrong magic", Capture().raw(std::string("\x0a\x0d\x0d\x0a\x1c\0\0\0\x1a\x2b\x3c\x4e", 12)).bytes,
         "pipe: block 1: a section header with the byte-order magic 1A2B3C4E, neither 1A2B3C4D nor 4D3C2B1A (is it a "
         "pcapng file?)"},
        {"version 2", Capture().section(false, 2).bytes, "pipe: block 1: pcapng version 2.0; this reader knows version 1"},
        {"length not of 4", start().block(4, std::string(6, '\0')).bytes,
         "pipe: block 3: a block of type 4 with the length 18, which is no multiple of 4 of at least 12"},
        {"packet too short", start().raw(c.n32(6) + c.n32(16) + c.n32(0) + c.n32(16)).bytes,
         "pipe: block 3: a block of type 6 with the length 16, which is no multiple of 4 of at least 32"},
        {"huge packet", start().raw(c.n32(6) + c.n32(0x7FFFFFF0) + c.n32(0) + std::string(64, '\0')).bytes,
         "pipe: block 3: a block of 2147483632 bytes; a section header, interface description or CAN packet may take "
         "65536 at most"},
        {"huge other block", start().raw(c.n32(5) + c.n32(0xFFFFFFFC) + std::string(100, '\0')).bytes,
         "pipe: block 3: the capture ends after 108 of the block's 4294967292 bytes (a capture cut short?)"},
        {"cut packet", start().packet(0, 1, data).bytes.substr(0, 56 + 40),
         "pipe: block 3: the capture ends after 40 of the block's 48 bytes (a capture cut short?)"},
        {"cut header", start().raw("\x06\0\0\0\x30").bytes,
         "pipe: block 3: the capture ends inside the block's first 8 bytes (a capture cut short?)"},
        {"cut section header", Capture().raw(std::string("\x0a\x0d\x0d\x0a\x1c\0\0\0\x4d", 9)).bytes,
         "pipe: block 1: the capture ends after 9 of the block's 28 bytes (a capture cut short?)"},
        {"lengths differ", [&] {
             // Changes the low byte of the length repeated in the block's last four bytes from
             // 0x30 (48) to 0x2C (44) and leaves the one at the start.
             std::string b = start().packet(0, 1, data).bytes;
             b[b.size() - 4] = 0x2C;
             return b;
         }(),
         "pipe: block 3: the block's length is 48 at its start but 44 at its end"},
        {"lengths of a passed-over block differ", start().raw(c.n32(4) + c.n32(16) + c.n32(0) + c.n32(20)).bytes,
         "pipe: block 3: the block's length is 16 at its start but 20 at its end"},
        {"undescribed interface", start().packet(1, 1, data).bytes,
         "pipe: block 3: a packet of interface 1, which the section has not described (it describes 1)"},
        {"interfaces end with the section", start().section().packet(0, 1, data).bytes,
         "pipe: block 4: a packet of interface 0, which the section has not described (it describes 0)"},
        {"captured length beyond the block", start().raw(c.n32(6) + c.n32(48) + c.n32(0) + c.n32(0) + c.n32(0) +
                                                         c.n32(20) + c.n32(20) + data + c.n32(48)).bytes,
         "pipe: block 3: a packet of 20 bytes in a block of 48"},
        {"option past the block", Capture().section().interface(227, {{2, "can0"}}).bytes.substr(0, 28) +
                                      c.n32(1) + c.n32(28) + c.n32(227) + c.n32(0) + c.n16(2) + c.n16(200) + c.n32(0) +
                                      c.n32(28),
         "pipe: block 2: option 2 of 200 bytes runs past the end of the block"},
        {"no SocketCAN header", start().packet(0, 1, std::string(6, '\0')).bytes,
         "pipe: block 3: a SocketCAN packet of 6 bytes, shorter than its 8-byte header"},
        {"nine data bytes", start().packet(0, 1, socketCanWithLength(0x7F0, 9, 16)).bytes,
         "pipe: block 3: a CAN frame of 9 data bytes (at most 8)"},
        {"data beyond the packet", start().packet(0, 1, socketCanWithLength(0x7F0, 4, 10)).bytes,
         "pipe: block 3: a SocketCAN packet of 10 bytes cannot hold its 8-byte header and 4 data bytes"},
        {"standard identifier too large", start().packet(0, 1, socketCan(0x00000800, {})).bytes,
         "pipe: block 3: a standard frame with the identifier 800, above 7FF"},
        {"time stamp units too fine", [] {
             // 0x14 is 10^-20, one step past the finest decimal unit that the time stamp test
             // above still reads.
             Capture t;
             return t.section().interface(227, {{9, "\x14"}}).bytes;
         }(),
         "pipe: block 2: if_tsresol 0x14: time stamp units finer than 10^-19 or 2^-63 s"},
        {"time stamp too late", [&] {
             // With a resolution of 0 the units are whole seconds, so 2^63 of them lie beyond the
             // limit of 10^18.
             Capture t;
             return t.section().interface(227, {{9, std::string(1, '\0')}}).packet(0, 1ULL << 63, data).bytes;
         }(),
         "pipe: block 3: a time stamp outside 0 to 10^18 s (9223372036854775808 s, if_tsoffset 0 s)"},
        {"time stamp before 1970", [&] {
             // All ones in both halves is an offset of -1 s, which takes a time stamp of 0 below
             // the epoch.
             Capture t;
             t.section();
             return t.interface(227, {{14, t.n32(0xFFFFFFFF) + t.n32(0xFFFFFFFF)}}).packet(0, 0, data).bytes;
         }(),
         "pipe: block 3: a time stamp outside 0 to 10^18 s (0 s, if_tsoffset -1 s)"},
        {"too many interfaces", [] {
             Capture t;
             t.section();
             // The condition is <=, so one interface too many is described: with the section
             // header as block 1, the 1024 allowed ones end at block 1025 and the next is block
             // 1026.
             for (size_t i = 0; i <= kPcapngInterfaceLimit; ++i) t.interface(227);
             return t.bytes;
         }(),
         "pipe: block 1026: more than 1024 interfaces in one section"},
    };
    for (const Case& t : cases) {
        const Read r = readThroughPipe(t.bytes);
        EXPECT_EQ(r.error, t.error) << t.name;
        EXPECT_EQ(r.frames, "") << t.name;
    }
    // What came before the fault was read: the replay of a pipe goes up to it.
    const Read before = readThroughPipe(start().packet(0, 1, data, 2).packet(5, 1, data).bytes);
    EXPECT_EQ(before.frames, "7F0#01 T @3 ");
    EXPECT_EQ(before.error, "pipe: block 4: a packet of interface 5, which the section has not described (it describes 1)");
}

// Standard input, like any pipe, is told apart by its first bytes as they come.
TEST(Pcapng, StandardInputIsToldApartByItsFirstBytes) {
    // 120 bytes in blocks of 28, 32 and 60, so a cut at 30 leaves two bytes of the second block.
    const std::string pcapng = written({logLine(1, 2, frame(0xB0010, true, {0, 4}), 'T')});
    struct Case {
        std::string bytes;
        std::string frames;  // then "| " and what ended the trace
    } cases[] = {
        {pcapng, "000B0010#0004 @3 | "},
        {"(1.000001) can0 7F0#01 T\n", "7F0#01 @1 | "},
        {"\n\n", "| "},
        // Too short to tell: a candump log of an empty line and one of "\r\r".
        {pcapng.substr(0, 3), "| standard input:2: expected '(' before the time stamp"},
        {pcapng.substr(0, 30), "| standard input: block 2: the capture ends inside the block's first 8 bytes (a "
                               "capture cut short?)"},
    };
    // Keeps the real standard input so that it can be put back for whatever runs later in this
    // process.
    const int saved = dup(STDIN_FILENO);
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Nothing reads the pipe yet. The write can finish because the texts, 120 bytes at most,
        // fit into the pipe's buffer.
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        // With a write end still open, the reader would wait for more instead of meeting the end
        // of the input.
        close(fds[1]);
        // From the second round on, this also closes the previous round's pipe, which standard
        // input still held.
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        std::string error;
        std::unique_ptr<FrameSource> source = openTrace("-", error);
        ASSERT_TRUE(source) << error;
        std::string got;
        TraceFrame f;
        while (source->next(f)) got += formatFrame(f.line.frame) + " @" + std::to_string(f.lineNumber) + " ";
        got += "| " + source->error();
        // The comparison covers as much of got as the expected text is long, so an entry may give
        // just the start of a message.
        EXPECT_EQ(got.substr(0, c.frames.size()), c.frames) << got;
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// Every write to /dev/full fails with ENOSPC. No frame is written here: the constructor itself
// writes the section header, and its failure must already be in error().
TEST(Pcapng, WriterNamesTheFirstWriteThatFailed) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the failure comes with the write itself and not at a later flush. setvbuf
    // has to be called before anything else is done with the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    PcapngWriter writer(full, "can0");
    EXPECT_EQ(writer.error(), std::strerror(ENOSPC)) << "the section header already";
    std::fclose(full);
}

// The ending must be .pcapng, in lower case and last in the name; the other names here, and "-",
// mean a candump log.
TEST(Pcapng, FormatIsChosenByTheFileNamesEnding) {
    EXPECT_EQ(traceFormatFor("trace.pcapng"), TraceFormat::Pcapng);
    EXPECT_EQ(traceFormatFor("/tmp/a.b/x.pcapng"), TraceFormat::Pcapng);
    EXPECT_EQ(traceFormatFor("trace.log"), TraceFormat::Candump);
    EXPECT_EQ(traceFormatFor("trace.pcapng.log"), TraceFormat::Candump);
    EXPECT_EQ(traceFormatFor("trace.PCAPNG"), TraceFormat::Candump);
    EXPECT_EQ(traceFormatFor("-"), TraceFormat::Candump);
    EXPECT_STREQ(traceFormatName(TraceFormat::Pcapng), "pcapng");
    EXPECT_STREQ(traceFormatName(TraceFormat::Candump), "candump log");
}
