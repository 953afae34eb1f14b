// Traces (a candump log, Candump.h, or pcapng, Pcapng.h): recording every frame a bus
// carries, and replaying a recorded trace's replies in place of the stations.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bus.h"
#include "Candump.h"
#include "TraceReader.h"
#include "TraceWriter.h"

namespace tools {

// Wraps any bus and writes every frame sent and received, stale ones included, with the
// wall-clock time and the direction (T sent, R received), as `candump -x -l` on the
// controller would: one candump line, or one pcapng packet, per frame (TraceWriter.h). `out`
// stays the caller's to close.
class RecordingBus : public Bus {
public:
    RecordingBus(Bus& inner, std::FILE* out, std::string iface, TraceFormat format = TraceFormat::Candump);

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    int discardPending(std::vector<CanFrame>* discarded) override;
    void gpioLevel(char level) override { m_inner.gpioLevel(level); }
    bool finished() const override { return m_inner.finished(); }
    std::string lastError() const override { return m_inner.lastError(); }

    int lines() const { return m_lines; }
    // The first write to the trace that failed ("No space left on device"), empty while none
    // has: a trace that loses lines must not be named as the run's trace.
    const std::string& writeError() const { return m_writer->error(); }

private:
    void write(const CanFrame& frame, char direction);

    Bus& m_inner;
    std::unique_ptr<TraceWriter> m_writer;
    std::string m_iface;
    int m_lines = 0;
};

// Plays a trace back to the host, reading it as it goes (TraceReader.h):
//
// - send(F) looks for F among the following frames, whatever mark the recording gave it,
//   and moves just past it: what follows is the stations' answer. Frames passed over on the
//   way are dropped, as the bus dropped what nobody asked for.
// - receive() hands out the following frames one by one and stops (a time-out) at the next
//   request or at the end of the trace.
//
// Which frames are requests: where the trace marks both directions (T and R, as this host's
// --record and `candump -x -l` write), those with the mark of the first frame the host
// sent: T in a trace of the host's side, R in one that can_tulk_stations recorded on the
// stations' side. Where it marks one only (python-can marks every frame R) or none (plain
// `candump -l`), a line counts as a request when it equals a frame this host has sent during
// the replay; a request the host has not sent yet is taken for a reply the first time, so
// such captures replay well only once the polls repeat. Whether both marks occur is learnt
// as the lines come, and the first request of a recording is its first line, so a marked
// trace is known as one at once.
//
// A frame the trace does not hold from the current place on ends the replay (finished(),
// failed()), with the reason in lastError(): the plug-in asked for something that was not
// recorded. So does a line that is no candump log line in a trace read from a pipe (a file
// is checked whole before the replay).
//
// Pace: each request found in the trace is handed to the pacer with its time since the
// first request found, from the trace's time stamps, before its answer is given; a pacer
// that waits until then replays at the recorded pace (canplayer's default), none replays
// as fast as the plug-in asks (canplayer -t).
class ReplayBus : public Bus {
public:
    using Pacer = std::function<void(std::chrono::microseconds sinceFirst)>;

    // Opens the trace ("-": standard input) and reads up to its first frame; false with
    // "FILE:LINE: what" for a line that is no candump log line, "FILE: block N: what" for a
    // pcapng block that cannot be read, or "FILE: what" for a trace without a frame or a
    // file that is no trace.
    bool load(const std::string& path, std::string& error);
    // The same from frames already read.
    void assign(std::unique_ptr<FrameSource> source);
    void assign(std::vector<LogLine> lines);
    void pace(Pacer pacer) { m_pacer = std::move(pacer); }

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    bool finished() const override { return m_failed || !m_haveAhead; }
    std::string lastError() const override { return m_error; }

    // The replay ended before the trace did: a frame not recorded, or a trace that broke off.
    bool failed() const { return m_failed; }
    // Frames of other kinds that the replay has passed over so far.
    SkippedFrames skipped() const { return m_source ? m_source->skipped() : SkippedFrames(); }

private:
    void advance();
    bool marksBothWays() const { return m_sawSent && m_sawReceived; }
    bool markedAsReply(const LogLine& line) const;
    bool isRequest(const LogLine& line) const;
    bool sentBefore(const CanFrame& frame) const;
    void paceTo(const LogLine& line);

    std::unique_ptr<FrameSource> m_source;
    TraceFrame m_ahead;  // the next frame of the trace, when m_haveAhead
    bool m_haveAhead = false;
    bool m_sawSent = false;      // a line marked T so far
    bool m_sawReceived = false;  // a line marked R so far
    char m_requestMark = 0;      // the mark of the first request found, 0 before
    Pacer m_pacer;
    bool m_paceStarted = false;
    std::pair<int64_t, int32_t> m_paceOrigin;  // seconds and microseconds of the first request
    std::vector<CanFrame> m_sent;
    bool m_failed = false;
    std::string m_error;
};

}  // namespace tools
