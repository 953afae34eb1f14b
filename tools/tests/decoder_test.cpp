// The decoder with the real libcan_tulk.so, on small traces written by hand: which frames
// are requests, replies and the rest, and what the points get from them. The stations of
// examples/two-stations.json hold, on station 1, registers 0x10..0x15 = 523, 3300, -125,
// 6400, 10, 450, which its packet reads with 000B0010#0006.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestFrames.h"
#include "tools/Config.h"
#include "tools/Decoder.h"
#include "tools/Plugin.h"
#include "tools/SocketCanBus.h"
#include "tools/SocketCanSource.h"

using namespace tools;

namespace {

const char* const kRequest = "(1700000000.000100) can0 000B0010#0006";
const char* const kFirstFrame = "(1700000000.000200) can0 000B0010#020B0CE4FF831900";  // 0x10..0x13
const char* const kLastFrame = "(1700000000.000300) can0 000B0014#000A01C2";           // 0x14..0x15

// A trace line with the mark `m` (' ' for none) after it.
std::string marked(const char* line, char m) { return m == ' ' ? std::string(line) : std::string(line) + " " + m; }

// The plug-in prints every step on standard output: away with it while a test runs.
class Quiet {
public:
    Quiet() : m_screen(::dup(1)), m_null(std::fopen("/dev/null", "w")) {
        std::fflush(stdout);
        ::dup2(fileno(m_null), 1);
    }
    ~Quiet() {
        std::fflush(stdout);
        ::dup2(m_screen, 1);
        ::close(m_screen);
        std::fclose(m_null);
    }

private:
    int m_screen;
    std::FILE* m_null;
};

struct Decoded {
    HostCounters host;
    DecodeCounters decode;
    std::map<std::string, std::string> values, times;
    std::map<std::string, bool> fromShort;
};

// Decodes `lines` with a fresh component object and `config`.
Decoded decode(const HostConfig& config, const std::vector<std::string>& lines, bool deliver = false) {
    Decoded d;
    Quiet quiet;
    Plugin plugin;
    std::string error;
    EXPECT_TRUE(plugin.load(CAN_TULK_LIBRARY, error)) << error;
    if (!plugin.protocol()) return d;
    Model model(config);
    HostSettings settings;
    settings.deliverShortReplies = deliver;
    Decoder decoder(*plugin.protocol(), model, settings);
    EXPECT_TRUE(decoder.start(error)) << error;
    long n = 0;
    for (const std::string& text : lines) {
        TraceFrame f;
        EXPECT_TRUE(parseLogLine(text, f.line, error)) << text << ": " << error;
        f.lineNumber = ++n;
        decoder.frame(f);
    }
    decoder.finish();
    d.host = decoder.counters();
    d.decode = decoder.decoded();
    for (const Point& p : model.points()) {
        d.values[p.name] = p.item->value;
        d.times[p.name] = p.item->updateTime;
        d.fromShort[p.name] = decoder.values().updatedFromShortReply(p);
    }
    return d;
}

HostConfig example() {
    HostConfig c;
    std::string error;
    EXPECT_TRUE(loadConfig(CAN_TULK_EXAMPLES "/two-stations.json", c, error)) << error;
    return c;
}

struct timeval at(long micros) {
    struct timeval t;
    t.tv_sec = 1700000000;
    t.tv_usec = micros;
    return t;
}

}  // namespace

// Whatever marks a trace has (T and R, none, python-can's R on every frame), a request
// opens its reply and the frames after it complete it, the time stamp is the frame's.
TEST(Decoder, RequestsAndRepliesWithAnyMarks) {
    const HostConfig config = example();
    for (const auto& marks : {std::string("TR"), std::string("  "), std::string("RR")}) {
        const Decoded d = decode(config, {marked(kRequest, marks[0]), marked(kFirstFrame, marks[1]), marked(kLastFrame, marks[1])});
        EXPECT_EQ(d.decode.requests, 1) << marks;
        EXPECT_EQ(d.host.replies, 1) << marks;
        EXPECT_EQ(d.host.framesReceived, 2) << marks;
        EXPECT_EQ(d.values.at("soc"), "52.3000") << marks;
        EXPECT_EQ(d.values.at("current"), "-12.5000") << marks;
        EXPECT_EQ(d.values.at("charge_limit"), "45.0000") << marks;
        EXPECT_EQ(d.values.at("soc2"), "") << marks;  // station 2 was not asked
        EXPECT_EQ(d.times.at("soc"), stampText(at(300))) << marks;
    }
}

// What ends a reply before it is complete, as a host waiting for it sees it: the time-out
// in the trace's own time, the host's next frame, the end of the trace. Short replies reach
// the points only when handed over, as in a live run.
TEST(Decoder, IncompleteRepliesEndAsAHostsWould) {
    const HostConfig config = example();
    struct Case {
        const char* name;
        std::vector<std::string> trace;
        bool deliver;
        long timeouts, shortReplies, outside;
        const char* soc;
    } cases[] = {
        {"reply after the time-out", {kRequest, "(1700000000.060200) can0 000B0010#020B0CE4FF831900"}, false, 1, 0, 1, ""},
        {"no reply before the next request", {kRequest, "(1700000000.000150) can0 00130010#0004"}, false, 2, 0, 0, ""},
        {"short at the end, kept back", {kRequest, kFirstFrame}, false, 0, 1, 0, ""},
        {"short at a write, kept back", {kRequest, kFirstFrame, "(1700000000.000250) can0 000E0015#0258"}, false, 0, 1, 0, ""},
        {"short, handed over", {kRequest, kFirstFrame}, true, 0, 1, 0, "52.3000"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(config, c.trace, c.deliver);
        EXPECT_EQ(d.host.replies, 0) << c.name;
        EXPECT_EQ(d.host.timeouts, c.timeouts) << c.name;
        EXPECT_EQ(d.host.shortReplies, c.shortReplies) << c.name;
        EXPECT_EQ(d.host.shortDelivered, c.deliver ? 1 : 0) << c.name;
        EXPECT_EQ(d.decode.outside, c.outside) << c.name;
        EXPECT_EQ(d.values.at("soc"), c.soc) << c.name;
        EXPECT_EQ(d.fromShort.at("soc"), c.deliver) << c.name;
    }
}

// A host collects whatever arrives after its request: an unrelated frame takes the first
// slot, and the plug-in decodes the reply frame behind it under the registers that are left.
// Frames after a complete reply, and frames of no other kind, are counted outside.
TEST(Decoder, ForeignFramesInAndOutsideAReply) {
    const Decoded d = decode(example(), {kRequest, "(1700000000.000150) can0 185#0102030405060708", kFirstFrame,
                                         kLastFrame, "(1700000000.000400) can0 123#11"});
    EXPECT_EQ(d.host.replies, 1);
    EXPECT_EQ(d.values.at("soc"), "52.3000");  // the frame's registers 0x10 and 0x11 fit the count left
    EXPECT_EQ(d.values.at("current"), "");
    EXPECT_EQ(d.decode.outside, 2);
    EXPECT_EQ(d.host.staleFrames, 2);
}

// The rest of what a bus carries: allocation frames either way, a request of a station the
// configuration does not have, writes with the point and value they carry.
TEST(Decoder, AllocationOtherRequestsAndWritesAreCountedAndNamed) {
    const Decoded d = decode(example(), {
        "(1700000000.000001) can0 7F0#0102000000000000 T",
        "(1700000000.000002) can0 7F0#0000000100000000 R",
        "(1700000000.000003) can0 00AB0010#0004 T",
        "(1700000000.000004) can0 00AB0010#0001000200030004 R",
        "(1700000000.000005) can0 00AB0010#0004 T",
        "(1700000000.000006) can0 000E0015#0258 T",
        "(1700000000.000007) can0 000E0015#FFFF T",
        "(1700000000.000008) can0 000E0030#0102 T",
    });
    EXPECT_EQ(d.decode.allocationFrames, 2);
    EXPECT_EQ(d.decode.requests, 2);
    EXPECT_EQ(d.decode.unknownRequests, 2);
    ASSERT_EQ(d.decode.unknownNamed.size(), 1u);
    EXPECT_EQ(d.decode.unknownNamed[0].frame, "00AB0010#0004");
    EXPECT_EQ(d.decode.unknownNamed[0].count, 2);
    EXPECT_EQ(d.decode.outside, 1);  // the reply to the unknown request
    ASSERT_EQ(d.decode.writes, 3);
    ASSERT_EQ(d.decode.writesSeen.size(), 3u);
    EXPECT_EQ(d.decode.writesSeen[0].point, "charge_limit");  // "I", "BA"
    EXPECT_EQ(d.decode.writesSeen[0].value, "600");
    EXPECT_EQ(d.decode.writesSeen[0].time, stampText(at(6)));
    EXPECT_EQ(d.decode.writesSeen[1].value, "-1");
    EXPECT_EQ(d.decode.writesSeen[2].point, "");
    EXPECT_EQ(d.decode.writesSeen[2].value, "0x0102");
    EXPECT_EQ(d.host.valuesUpdated, 0);
}

namespace {

// Station 1 with a one-register packet (0x10) and one of 256 registers (0x20..0x11F).
HostConfig oneAndMany() {
    const std::string item = R"({"name": "%s", "uuid": "0a000001-0000-4000-8000-00000000000%d", "raw": [0, 65535],
        "eng": [0, 65535], "params": {"功能码": "30000", "写功能码": "30000", "起始地址": "%s", "数据类型": "UI",
        "字节序": "BA"}})";
    char a[512], b[512], c[512];
    std::snprintf(a, sizeof a, item.c_str(), "one", 1, "10");
    std::snprintf(b, sizeof b, item.c_str(), "low", 2, "20");
    std::snprintf(c, sizeof c, item.c_str(), "high", 3, "11F");
    const std::string text = std::string(R"({"channels": [{"id": "6e4eb430-8ba5-4142-84b1-d1bef9795b01", "devices": [
        {"name": "bms1", "params": {"站地址": "1"}, "items": [)") + a + "," + b + "," + c +
                             R"(], "packets": [["one"], ["low", "high"]]}]}]})";
    HostConfig config;
    std::string error;
    EXPECT_TRUE(parseConfig(text, "one-and-many.json", config, error)) << error;
    return config;
}

}  // namespace

// Without marks, a reply frame can equal a request byte for byte (one register holding 1):
// while the request waits for its reply, the frame is its reply, as a host that waits sends
// nothing. And a reply longer than a host's slots ends as a short reply at the last slot.
TEST(Decoder, AmbiguousFramesAndFloodsStayBounded) {
    const HostConfig config = oneAndMany();
    const Decoded same = decode(config, {"(1.000001) can0 000B0010#0001", "(1.000002) can0 000B0010#0001",
                                         "(2.000001) can0 000B0010#0001", "(2.000002) can0 000B0010#0002"});
    EXPECT_EQ(same.decode.requests, 2);
    EXPECT_EQ(same.host.replies, 2);
    EXPECT_EQ(same.values.at("one"), "2.0000");

    std::vector<std::string> flood = {"(1.000001) can0 000B0020#0100"};
    for (int i = 0; i < 100; ++i) flood.push_back("(1.000002) can0 185#");
    const Decoded d = decode(config, flood);
    EXPECT_EQ(d.host.framesReceived, kReplySlots);
    EXPECT_EQ(d.host.shortReplies, 1);
    EXPECT_EQ(d.decode.outside, 100 - kReplySlots);
}

// The live interface as a stream: whole struct can_frame records, the other kinds counted,
// the end when asked to stop or when the descriptor goes away.
TEST(SocketCanSource, ReadsClassicFramesCountsTheRestAndStops) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    SocketCanSource source;
    source.adopt(fds[0], "pair");
    const CanFrame request = frame(0xB0010, true, {0, 6});
    struct can_frame kernel[3] = {toKernelFrame(request), toKernelFrame(request), toKernelFrame(request)};
    kernel[1].can_id |= CAN_RTR_FLAG;
    kernel[2].can_id = CAN_ERR_FLAG | 0x80;
    for (const auto& k : kernel) ASSERT_EQ(::write(fds[1], &k, sizeof k), ssize_t(sizeof k));
    TraceFrame f;
    ASSERT_TRUE(source.next(f)) << source.error();
    EXPECT_EQ(f.line.frame, request);
    EXPECT_EQ(f.line.iface, "pair");
    EXPECT_EQ(f.line.direction, 'R');
    EXPECT_EQ(f.lineNumber, 1);
    int polls = 0;
    source.stopWhen([&polls] { return ++polls > 3; });
    EXPECT_FALSE(source.next(f));
    EXPECT_TRUE(source.error().empty()) << source.error();
    EXPECT_EQ(source.skipped().remote, 1);
    EXPECT_EQ(source.skipped().error, 1);
    source.stopWhen(nullptr);
    ::close(fds[1]);
    EXPECT_FALSE(source.next(f));
    EXPECT_EQ(source.error(), "pair: cannot read a frame: the interface went away");
}
