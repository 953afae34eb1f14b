#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PipeFeed.h"
#include "TestFrames.h"
#include "tools/Trace.h"

using namespace tools;

namespace {


LogLine line(const CanFrame& f, char direction) {
    LogLine l;
    l.iface = "can0";
    l.frame = f;
    l.direction = direction;
    return l;
}

// A bus that answers every frame with a fixed list and has one stale frame waiting.
struct EchoBus : Bus {
    // Frames sent and not yet taken, oldest first; receive and discardPending both empty it.
    std::vector<CanFrame> queue;
    bool send(const CanFrame& f) override {
        queue.push_back(f);
        return true;
    }
    bool receive(CanFrame& f, Clock::time_point) override {
        if (queue.empty()) return false;
        f = queue.front();
        queue.erase(queue.begin());
        return true;
    }
    int discardPending(std::vector<CanFrame>* out) override {
        if (out) out->insert(out->end(), queue.begin(), queue.end());
        const int n = int(queue.size());
        queue.clear();
        return n;
    }
};

// A request and its reply share an id, so a replay can't tell them apart by id alone; the data
// differs.
const CanFrame kReq = frame(0xB0010, true, {0, 4});
const CanFrame kRep = frame(0xB0010, true, {1, 2, 3, 4, 5, 6, 7, 8});
const CanFrame kReq2 = frame(0x130010, true, {0, 1});
const CanFrame kRep2 = frame(0x130010, true, {0, 9});

}  // namespace

TEST(Trace, RecordingWritesSentAndReceivedFramesWithDirection) {
    for (const TraceFormat format : {TraceFormat::Candump, TraceFormat::Pcapng}) {
        char path[] = "/tmp/can_tulk_trace_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::FILE* out = fdopen(fd, "w");
        EchoBus inner;
        {
            RecordingBus rec(inner, out, "can7", format);
            rec.send(kReq);
            CanFrame got;
            ASSERT_TRUE(rec.receive(got, Clock::now()));
            rec.send(kReq2);
            EXPECT_EQ(rec.discardPending(nullptr), 1);
            EXPECT_EQ(rec.lines(), 4);
        }
        std::fclose(out);

        std::string error;
        std::unique_ptr<FrameSource> source = openTrace(path, error);
        ASSERT_TRUE(source) << error;
        std::vector<LogLine> lines;
        for (TraceFrame f; source->next(f);) {
            EXPECT_EQ(f.line.iface, "can7");
            lines.push_back(f.line);
        }
        EXPECT_EQ(source->error(), "");
        std::remove(path);
        const char* name = traceFormatName(format);
        ASSERT_EQ(lines.size(), 4u) << name;
        EXPECT_EQ(lines[0].direction, 'T') << name;
        EXPECT_EQ(lines[1].direction, 'R') << name;
        EXPECT_EQ(lines[2].direction, 'T') << name;
        EXPECT_EQ(lines[3].direction, 'R') << name << ": stale frames are on the bus too";
        EXPECT_EQ(lines[3].frame, kReq2) << name;
        EXPECT_GT(lines[0].seconds, 1700000000) << name << ": the wall-clock time";
    }
}

TEST(Trace, ReplayServesTheRecordedAnswerOfEachRequest) {
    ReplayBus bus;
    // Poll 1: kReq answered; poll 2: kReq2 unanswered; poll 3: kReq answered again, after a
    // frame nobody asked for.
    bus.assign({line(kReq, 'T'), line(kRep, 'R'), line(kReq2, 'T'), line(kReq, 'T'),
                line(frame(0x180, false, {}), 'R'), line(kRep, 'R')});
    CanFrame f;
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
    EXPECT_FALSE(bus.receive(f, Clock::now())) << "the next request ends the answer";
    ASSERT_TRUE(bus.send(kReq2));
    EXPECT_FALSE(bus.receive(f, Clock::now())) << "a time-out, as recorded";
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f.id, 0x180u);
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
    EXPECT_TRUE(bus.finished());
}

TEST(Trace, ReplayStopsAtAFrameTheTraceDoesNotHold) {
    ReplayBus bus;
    bus.assign({line(kReq, 'T'), line(kRep, 'R'), line(kReq, 'T'), line(kRep, 'R')});
    ASSERT_TRUE(bus.send(kReq));
    EXPECT_FALSE(bus.send(kReq2));
    EXPECT_TRUE(bus.finished());
    EXPECT_TRUE(bus.failed());
    EXPECT_EQ(bus.lastError().find("the trace holds no frame 00130010#0001 from its line 2 on"), 0u) << bus.lastError();
}

TEST(Trace, ReplayOfACaptureWithoutDirections) {
    // Plain candump -l: frames this host has sent count as requests.
    ReplayBus bus;
    // The first send makes kReq known as a request. The second one therefore gets no answer,
    // because the line after it is kReq again and ends the wait; the third gets the last kRep.
    bus.assign({line(kReq, 0), line(kRep, 0), line(kReq, 0), line(kReq, 0), line(kRep, 0)});
    CanFrame f;
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
    ASSERT_TRUE(bus.send(kReq));
    EXPECT_FALSE(bus.receive(f, Clock::now()));
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
}

// The frames the plug-in sends are found whatever their mark: python-can marks every frame
// R, and a tool may mark every one T. Only a trace that marks both ways tells requests by
// their mark; the others by what this host has sent.
TEST(Trace, ReplayFindsTheRequestsWhateverTheirMark) {
    for (char mark : {'R', 'T'}) {
        ReplayBus bus;
        bus.assign({line(kReq, mark), line(kRep, mark), line(kReq2, mark), line(kRep2, mark), line(kReq, mark),
                    line(kRep, mark)});
        CanFrame f;
        ASSERT_TRUE(bus.send(kReq)) << mark << ": " << bus.lastError();
        ASSERT_TRUE(bus.receive(f, Clock::now())) << mark;
        EXPECT_EQ(f, kRep) << mark;
        ASSERT_TRUE(bus.send(kReq2)) << mark;
        ASSERT_TRUE(bus.receive(f, Clock::now())) << mark;
        EXPECT_EQ(f, kRep2) << mark;
        ASSERT_TRUE(bus.send(kReq)) << mark;
        ASSERT_TRUE(bus.receive(f, Clock::now())) << mark;
        EXPECT_FALSE(bus.failed()) << mark;
    }
    // Marked both ways, a reply that equals a request is still a reply.
    ReplayBus bus;
    const CanFrame echo = frame(0xB0010, true, {0, 1});
    bus.assign({line(echo, 'T'), line(echo, 'R'), line(echo, 'T'), line(kRep, 'R')});
    CanFrame f;
    ASSERT_TRUE(bus.send(echo));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_FALSE(bus.receive(f, Clock::now())) << "the next T line is the next request";
    ASSERT_TRUE(bus.send(echo));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
}

// can_tulk_stations records the bus from the stations' side: the host's requests are R, the
// answers T. The mark of the first frame the host sends tells which mark requests carry.
TEST(Trace, ReplayOfATraceRecordedOnTheStationsSide) {
    ReplayBus bus;
    bus.assign({line(kReq, 'R'), line(kRep, 'T'), line(kReq2, 'R'), line(kReq, 'R'), line(kRep, 'T')});
    CanFrame f;
    ASSERT_TRUE(bus.send(kReq)) << bus.lastError();
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
    EXPECT_FALSE(bus.receive(f, Clock::now())) << "the next R line is the next request";
    ASSERT_TRUE(bus.send(kReq2));
    EXPECT_FALSE(bus.receive(f, Clock::now())) << "a time-out, as recorded";
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    EXPECT_EQ(f, kRep);
    EXPECT_TRUE(bus.finished());
    EXPECT_FALSE(bus.failed());
}

namespace {

struct TempFile {
    explicit TempFile(const std::string& text) {
        char tmpl[] = "/tmp/can_tulk_trace_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// The frames a reader gives for `text` read through a pipe, one "ID#DATA" per frame, then
// what ended it.
std::string readThroughPipe(const std::string& text, SkippedFrames* skipped = nullptr) {
    PipeFeed feed(text);
    CandumpReader reader(feed.readEnd(), "pipe", true);
    std::string frames;
    TraceFrame f;
    while (reader.next(f)) frames += formatFrame(f.line.frame) + "@" + std::to_string(f.lineNumber) + " ";
    if (skipped) *skipped = reader.skipped();
    return frames + "| " + reader.error();
}

}  // namespace

TEST(Trace, ReaderPassesOverOtherKindsAndCountsThem) {
    SkippedFrames skipped;
    const std::string got = readThroughPipe(
        "# header\n(1.000001) can0 7F0#01 T\n(1.000002) can0 123#R\n\n(1.000003) can0 20000080#0000000000000000\n"
        "(1.000004) can0 123##1AABB\n(1.000005) can0 123##0\r\n(1.000006) can0 000B0010#0004",
        &skipped);
    EXPECT_EQ(got, "7F0#01@2 000B0010#0004@8 | ") << "the last line needs no line end";
    EXPECT_EQ(skipped.remote, 1);
    EXPECT_EQ(skipped.canFd, 2);
    EXPECT_EQ(skipped.error, 1);
}

// Endless or foreign input stops at its first line, whatever its length.
TEST(Trace, ReaderRefusesLinesNoTraceHolds) {
    EXPECT_EQ(readThroughPipe("(1.000001) can0 7F0#01\n" + std::string(kTraceLineLimit + 1, 'x') + "\n"),
              "7F0#01@1 | pipe:2: a line longer than 4096 bytes, which no candump log line is (is it the right file?)");
    EXPECT_EQ(readThroughPipe(std::string(kTraceLineLimit, '#') + "\n(1.000001) can0 7F0#01\n"), "7F0#01@2 | ")
        << "a line of the limit itself is still read";
    EXPECT_EQ(readThroughPipe(std::string(100000, '\0')),
              "| pipe:1: a line longer than 4096 bytes, which no candump log line is (is it the right file?)");
    EXPECT_EQ(readThroughPipe("(1.000001) can0 7F0#01\nhello\n").substr(0, 22), "7F0#01@1 | pipe:2: exp");

    const int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    CandumpReader reader(zero, "/dev/zero", true);
    TraceFrame f;
    EXPECT_FALSE(reader.next(f));
    EXPECT_EQ(reader.error().find("/dev/zero:1: a line longer than 4096 bytes"), 0u) << reader.error();
}

// A file is read through before the replay, so a bad last line refuses it at once; a pipe
// replays up to the bad line and then ends as a failed replay.
TEST(Trace, BadLinesStopAFileBeforeTheReplayAndAPipeWhenReached) {
    const std::string text = "(1.000001) can0 000B0010#0004 T\n(1.000002) can0 000B0010#0102 R\n(1.000003) can0 7F0\n";
    TempFile file(text);
    ReplayBus fromFile;
    std::string error;
    EXPECT_FALSE(fromFile.load(file.path, error));
    EXPECT_EQ(error.find(file.path + ":3: frame must be ID#DATA"), 0u) << error;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    close(fds[1]);
    ReplayBus fromPipe;
    fromPipe.assign(std::unique_ptr<FrameSource>(new CandumpReader(fds[0], "pipe", true)));
    CanFrame f;
    ASSERT_TRUE(fromPipe.send(frame(0xB0010, true, {0, 4})));
    EXPECT_TRUE(fromPipe.receive(f, Clock::now()));
    EXPECT_TRUE(fromPipe.finished());
    EXPECT_TRUE(fromPipe.failed());
    EXPECT_EQ(fromPipe.lastError().find("pipe:3: frame must be ID#DATA"), 0u) << fromPipe.lastError();
}

TEST(Trace, LoadNamesTheBadLine) {
    char path[] = "/tmp/can_tulk_trace_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# comment\n(1.000001) can0 7F0#01 T\n\n(1.000002) can0 7F0#0\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
    ReplayBus bus;
    std::string error;
    EXPECT_FALSE(bus.load(path, error));
    EXPECT_EQ(error.find(std::string(path) + ":4: data must be pairs"), 0u) << error;
    std::remove(path);
}

namespace {

LogLine at(const CanFrame& f, char direction, int64_t seconds, int32_t micros) {
    LogLine l = line(f, direction);
    l.seconds = seconds;
    l.micros = micros;
    return l;
}

}  // namespace

// The pacer learns, for each request found, how long after the first one it was recorded;
// the answers come after the wait, as they did on the bus.
TEST(Trace, ReplayHandsThePacerEachRequestsTimeSinceTheFirst) {
    ReplayBus bus;
    // The times cross a second boundary on purpose: from .999000 to .250000 of the next second is
    // 1000000 - 749000 = 251000 microseconds, and the last request comes 3 s and 999 microseconds
    // after the first.
    bus.assign({at(kReq, 'T', 1700000000, 999000), at(kRep, 'R', 1700000001, 1000),
                at(kReq2, 'T', 1700000001, 250000), at(kReq, 'T', 1700000003, 999999),
                at(kRep, 'R', 1700000004, 0)});
    std::vector<long long> offsets;
    bus.pace([&](std::chrono::microseconds t) { offsets.push_back(t.count()); });
    CanFrame f;
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.receive(f, Clock::now()));
    ASSERT_TRUE(bus.send(kReq2));
    ASSERT_TRUE(bus.send(kReq));
    EXPECT_EQ(offsets, (std::vector<long long>{0, 251000, 3000999}));
    // The one kReq2 line has been passed already, and the search does not go back.
    EXPECT_FALSE(bus.send(kReq2)) << "not in the trace after its place";
    EXPECT_EQ(offsets.size(), 3u) << "a request the trace does not hold is not paced";
}

// Time stamps of 18 digits of seconds hold more microseconds than 64 bits do: the time since
// the first request saturates at a year either way instead of overflowing.
TEST(Trace, ReplayPaceSaturatesForTimeStampsFarApart) {
    ReplayBus bus;
    bus.assign({at(kReq, 'T', 0, 0), at(kReq2, 'T', 999999999999999999, 999999), at(kReq, 'T', 0, 1)});
    std::vector<long long> offsets;
    bus.pace([&](std::chrono::microseconds t) { offsets.push_back(t.count()); });
    ASSERT_TRUE(bus.send(kReq));
    ASSERT_TRUE(bus.send(kReq2));
    ASSERT_TRUE(bus.send(kReq));
    const long long year = 366LL * 24 * 3600 * 1000000;
    EXPECT_EQ(offsets, (std::vector<long long>{0, year, 1}));
}

TEST(Trace, RecordingNamesTheFirstWriteThatFailed) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Writes to /dev/full fail with ENOSPC. Without a buffer the failure shows up during send;
    // with one it could stay hidden until a flush or fclose, after the check below. The call must
    // come before other use of the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EchoBus inner;
    RecordingBus rec(inner, full, "can0");
    EXPECT_TRUE(rec.writeError().empty());
    EXPECT_TRUE(rec.send(kReq)) << "the bus took the frame; only the trace lost it";
    EXPECT_EQ(rec.writeError(), std::strerror(ENOSPC));
    std::fclose(full);
}
