// A trace as a stream of frames: the replay asks for one frame after another and never for
// the whole trace, so a trace of a day takes no more memory than one of a minute, and an
// endless input (/dev/zero, a pipe that never ends a line) is refused at its first record.
//
//   FrameSource     the stream: the next classic CAN frame, with the record it stood in
//   TraceInput      the bytes of a trace from a file descriptor, through a buffer of a
//                   fixed size, which both readers look into
//   CandumpReader   candump log lines (Candump.h), lines of at most kTraceLineLimit bytes;
//                   skips empty lines, '#' comments and frames of other kinds (remote,
//                   CAN FD, error), which it counts
//   PcapngReader    a pcapng capture (Pcapng.h), block by block
//   FrameList       frames already in memory (tests)
//   openTrace       a file or standard input ("-"), candump or pcapng by its first bytes
//                   (a pcapng file starts with the Section Header Block's 0A 0D 0D 0A),
//                   so that a stream is told apart as a file is; a regular file is read
//                   through once first, so that a bad record anywhere in it is refused
//                   before the replay
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Candump.h"

namespace tools {

// The longest line a trace may hold; a candump line of a CAN FD frame with 64 bytes takes
// about 250.
constexpr size_t kTraceLineLimit = 4096;
// What the readers ask of the descriptor at once, beside what they keep unread.
constexpr size_t kTraceReadSize = 65536;

struct TraceFrame {
    LogLine line;
    long lineNumber = 0;  // 1 for the first line of a candump trace, the first block of a pcapng one
};

// Frames of other kinds passed over, by kind.
struct SkippedFrames {
    long remote = 0;
    long canFd = 0;         // CAN FD, and in pcapng CAN XL
    long error = 0;
    long otherPackets = 0;  // pcapng: packets of interfaces of another link type (Ethernet, ...),
                            // or without a time stamp (Simple Packet Blocks)
    long total() const { return remote + canFd + error + otherPackets; }
};

// Counts a frame of another kind (remote, CAN FD, error) in `skipped`; false for a classic
// frame, which is counted nowhere.
bool countSkipped(FrameKind kind, SkippedFrames& skipped);

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next classic frame; false at the end of the trace, or on a fault, which error()
    // then names ("FILE:LINE: what").
    virtual bool next(TraceFrame& frame) = 0;
    virtual const std::string& error() const = 0;
    virtual const SkippedFrames& skipped() const = 0;
    // What TraceFrame::lineNumber counts, for messages: "line" or "block".
    virtual const char* recordName() const { return "line"; }
};

// The bytes of a trace as a descriptor gives them. `pending` are bytes already read from it
// (openTrace's look at the first ones), which come first.
class TraceInput {
public:
    enum class Got { More, End, Interrupted, Failed };

    TraceInput(int fd, bool owned, size_t capacity, std::string pending);
    ~TraceInput();
    TraceInput(const TraceInput&) = delete;
    TraceInput& operator=(const TraceInput&) = delete;

    const char* data() const { return m_buf.data() + m_begin; }
    size_t size() const { return m_end - m_begin; }
    void consume(size_t n) { m_begin += n; }
    // Reads what the descriptor has into the room behind the unread bytes, moving them to
    // the front first. End at the end of the input; Interrupted when a signal came (the host
    // stops on it, and a replay waiting on a pipe must not hold it); Failed with the reason
    // in `error`.
    Got fill(std::string& error);
    // Unread bytes the buffer can hold at most.
    size_t capacity() const { return m_buf.size(); }

private:
    int m_fd;
    bool m_owned;
    std::vector<char> m_buf;
    size_t m_begin = 0, m_end = 0;
};

class CandumpReader : public FrameSource {
public:
    // Reads `fd` (closed by the reader when `owned`), `pending` first; `name` stands for it
    // in messages.
    CandumpReader(int fd, std::string name, bool owned, std::string pending = std::string());

    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_error; }
    const SkippedFrames& skipped() const override { return m_skipped; }

private:
    enum class Read { Line, End, Failed };
    Read readLine(std::string& line);

    TraceInput m_input;
    std::string m_name;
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

// The trace at `path` ("-": standard input), ready to be read from its first record; null
// with "FILE: what", "FILE:LINE: what" or "FILE: block N: what" in `error` for what is no
// trace.
std::unique_ptr<FrameSource> openTrace(const std::string& path, std::string& error);

}  // namespace tools
