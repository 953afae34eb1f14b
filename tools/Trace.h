// Traces in the candump log format (Candump.h): recording every frame a bus carries, and
// replaying a recorded trace's replies in place of the stations.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Bus.h"
#include "Candump.h"

namespace tools {

// Wraps any bus and writes every frame sent and received, stale ones included, as one
// candump line with the wall-clock time and the direction (T sent, R received), as
// `candump -x -l` on the controller would.
class RecordingBus : public Bus {
public:
    RecordingBus(Bus& inner, std::FILE* out, std::string iface);

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    int discardPending(std::vector<CanFrame>* discarded) override;
    void gpioLevel(char level) override { m_inner.gpioLevel(level); }
    bool finished() const override { return m_inner.finished(); }
    std::string lastError() const override { return m_inner.lastError(); }

    int lines() const { return m_lines; }
    // The first write to the trace that failed ("No space left on device"), empty while none
    // has: a trace that loses lines must not be named as the run's trace.
    const std::string& writeError() const { return m_writeError; }

private:
    void write(const CanFrame& frame, char direction);

    Bus& m_inner;
    std::FILE* m_out;
    std::string m_iface;
    int m_lines = 0;
    std::string m_writeError;
};

// Plays a trace back to the host:
//
// - send(F) looks for F among the frames the recording host sent, from the current place
//   onwards, and moves just past it: what follows is the stations' answer.
// - receive() hands out the following received frames one by one and stops (a time-out)
//   at the next sent frame or at the end of the trace.
//
// A capture without directions (plain `candump -l`) does not say who sent a frame. Then a
// line counts as sent when it equals a frame this host has sent during the replay; a
// request the host has not sent yet is taken for a reply the first time, so such captures
// replay well only once the polls repeat.
//
// A frame the trace does not hold after the current place ends the replay (finished()),
// with the reason in lastError(): the plug-in asked for something that was not recorded.
//
// Pace: each request found in the trace is handed to the pacer with its time since the
// first request found, from the trace's time stamps, before its answer is given; a pacer
// that waits until then replays at the recorded pace (canplayer's default), none replays
// as fast as the plug-in asks (canplayer -t).
class ReplayBus : public Bus {
public:
    using Pacer = std::function<void(std::chrono::microseconds sinceFirst)>;

    // Reads the whole trace ("-": standard input); false with "FILE:LINE: what" for a line
    // that is not a candump log line, or "FILE: what" for a trace without a frame or a
    // file that is no trace. Empty lines and lines starting with '#' are skipped.
    bool load(const std::string& path, std::string& error);
    // The same from lines in memory (tests).
    void assign(std::vector<LogLine> lines);
    void pace(Pacer pacer) { m_pacer = std::move(pacer); }

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    bool finished() const override { return m_diverged || m_next >= m_lines.size(); }
    std::string lastError() const override { return m_error; }

    size_t position() const { return m_next; }
    size_t size() const { return m_lines.size(); }

private:
    bool sentBefore(const CanFrame& frame) const;
    bool isSent(const LogLine& line) const;
    bool read(std::istream& in, const std::string& name, std::string& error);
    void paceTo(const LogLine& line);

    std::vector<LogLine> m_lines;
    Pacer m_pacer;
    bool m_paceStarted = false;
    std::chrono::microseconds m_paceOrigin{0};
    std::vector<CanFrame> m_sent;
    size_t m_next = 0;
    bool m_directions = false;  // the trace marks T and R
    bool m_diverged = false;
    std::string m_error;
};

}  // namespace tools
