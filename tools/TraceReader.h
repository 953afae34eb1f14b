// A trace as a stream of frames: the replay asks for one frame after another and never for
// the whole trace, so a trace of a day takes no more memory than one of a minute, and an
// endless input (/dev/zero, a pipe that never ends a line) is refused at its first line.
//
//   FrameSource     the stream: the next classic CAN frame, with the line it stood on
//   CandumpReader   candump log lines (Candump.h) from a file descriptor, lines of at most
//                   kTraceLineLimit bytes; skips empty lines, '#' comments and frames of
//                   other kinds (remote, CAN FD, error), which it counts
//   FrameList       frames already in memory (tests)
//   openTrace       a file or standard input ("-"); a regular file is read through once
//                   first, so that a bad line anywhere in it is refused before the replay
//
// Another format (a pcapng capture, a live candump) is another FrameSource.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Candump.h"

namespace tools {

// The longest line a trace may hold; a candump line of a CAN FD frame with 64 bytes takes
// about 250.
constexpr size_t kTraceLineLimit = 4096;

struct TraceFrame {
    LogLine line;
    long lineNumber = 0;  // 1 for the first line of the trace
};

// Frames of other kinds passed over, by kind.
struct SkippedFrames {
    long remote = 0;
    long canFd = 0;
    long error = 0;
    long total() const { return remote + canFd + error; }
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next classic frame; false at the end of the trace, or on a fault, which error()
    // then names ("FILE:LINE: what").
    virtual bool next(TraceFrame& frame) = 0;
    virtual const std::string& error() const = 0;
    virtual const SkippedFrames& skipped() const = 0;
};

class CandumpReader : public FrameSource {
public:
    // Reads `fd` (closed by the reader when `owned`); `name` stands for it in messages.
    CandumpReader(int fd, std::string name, bool owned);
    ~CandumpReader() override;
    CandumpReader(const CandumpReader&) = delete;
    CandumpReader& operator=(const CandumpReader&) = delete;

    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_error; }
    const SkippedFrames& skipped() const override { return m_skipped; }

private:
    enum class Read { Line, End, Failed };
    Read readLine(std::string& line);

    int m_fd;
    std::string m_name;
    bool m_owned;
    std::vector<char> m_buf;
    size_t m_begin = 0, m_end = 0;  // unread bytes of m_buf
    long m_line = 0;
    std::string m_error;
    SkippedFrames m_skipped;
};

class FrameList : public FrameSource {
public:
    explicit FrameList(std::vector<LogLine> lines) : m_lines(std::move(lines)) {}
    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_error; }
    const SkippedFrames& skipped() const override { return m_skipped; }

private:
    std::vector<LogLine> m_lines;
    size_t m_next = 0;
    std::string m_error;
    SkippedFrames m_skipped;
};

// The trace at `path` ("-": standard input), ready to be read from its first line; null with
// "FILE: what" or "FILE:LINE: what" in `error` for what is no trace.
std::unique_ptr<FrameSource> openTrace(const std::string& path, std::string& error);

}  // namespace tools
