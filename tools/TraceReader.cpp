#include "TraceReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Pcapng.h"
#include "StandardStreams.h"

namespace tools {

namespace {

const char* const kExpected =
    " (expected a candump log line such as \"(1700000000.000100) can0 7F0#0102000000000000\")";

}  // namespace

TraceInput::TraceInput(int fd, bool owned, size_t capacity, std::string pending)
    : m_fd(fd), m_owned(owned), m_buf(capacity > pending.size() ? capacity : pending.size()) {
    std::memcpy(m_buf.data(), pending.data(), pending.size());
    m_end = pending.size();
}

TraceInput::~TraceInput() {
    if (m_owned && m_fd >= 0) ::close(m_fd);
}

TraceInput::Got TraceInput::fill(std::string& error) {
    if (m_begin > 0) {
        std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_end == m_buf.size()) return Got::More;  // the caller asks for no more than fits
    const ssize_t got = ::read(m_fd, m_buf.data() + m_end, m_buf.size() - m_end);
    if (got < 0 && errno == EINTR) return Got::Interrupted;
    if (got < 0) {
        error = std::string("cannot read the trace: ") + std::strerror(errno);
        return Got::Failed;
    }
    if (got == 0) return Got::End;
    m_end += size_t(got);
    return Got::More;
}

CandumpReader::CandumpReader(int fd, std::string name, bool owned, std::string pending)
    : m_input(fd, owned, kTraceReadSize + kTraceLineLimit, std::move(pending)), m_name(std::move(name)) {}

// One line without its '\n'. A signal ends the trace as its end would.
CandumpReader::Read CandumpReader::readLine(std::string& line) {
    for (;;) {
        const char* from = m_input.data();
        const void* nl = std::memchr(from, '\n', m_input.size());
        const size_t n = nl ? size_t(static_cast<const char*>(nl) - from) : m_input.size();
        if (n > kTraceLineLimit) {
            m_error = m_name + ":" + std::to_string(m_line + 1) + ": a line longer than " +
                      std::to_string(kTraceLineLimit) + " bytes, which no candump log line is (is it the right file?)";
            return Read::Failed;
        }
        if (nl) {
            line.assign(from, n);
            m_input.consume(n + 1);
            return Read::Line;
        }
        std::string error;
        switch (m_input.fill(error)) {
            case TraceInput::Got::More: break;
            case TraceInput::Got::Interrupted: return Read::End;
            case TraceInput::Got::Failed:
                m_error = m_name + ": " + error;
                return Read::Failed;
            case TraceInput::Got::End:
                if (m_input.size() == 0) return Read::End;
                line.assign(m_input.data(), m_input.size());  // a last line without '\n'
                m_input.consume(m_input.size());
                return Read::Line;
        }
    }
}

bool CandumpReader::next(TraceFrame& frame) {
    std::string text;
    for (;;) {
        if (!m_error.empty()) return false;
        const Read r = readLine(text);
        if (r != Read::Line) return false;
        ++m_line;
        if (text.empty() || text[0] == '#' || text == "\r") continue;
        std::string what;
        if (!parseLogLine(text, frame.line, what)) {
            m_error = m_name + ":" + std::to_string(m_line) + ": " + what + kExpected;
            return false;
        }
        if (countSkipped(frame.line.kind, m_skipped)) continue;
        frame.lineNumber = m_line;
        return true;
    }
}

bool countSkipped(FrameKind kind, SkippedFrames& skipped) {
    switch (kind) {
        case FrameKind::Classic: return false;
        case FrameKind::Remote: ++skipped.remote; break;
        case FrameKind::Fd: ++skipped.canFd; break;
        case FrameKind::Error: ++skipped.error; break;
    }
    return true;
}

bool FrameList::next(TraceFrame& frame) {
    while (m_next < m_lines.size()) {
        frame.line = m_lines[m_next++];
        frame.lineNumber = long(m_next);
        if (!countSkipped(frame.line.kind, m_skipped)) return true;
    }
    return false;
}

namespace {

// Up to the first `n` bytes of `fd`, fewer at its end or on a signal.
bool readHead(int fd, size_t n, std::string& head, std::string& error) {
    char buf[8];
    size_t got = 0;
    while (got < n && got < sizeof buf) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) break;
        if (r < 0) {
            error = std::string("cannot read the trace: ") + std::strerror(errno);
            return false;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    head.assign(buf, got);
    return true;
}

std::unique_ptr<FrameSource> traceReader(bool pcapng, int fd, const std::string& name, bool owned,
                                         std::string pending) {
    if (pcapng) return std::unique_ptr<FrameSource>(new PcapngReader(fd, name, owned, std::move(pending)));
    return std::unique_ptr<FrameSource>(new CandumpReader(fd, name, owned, std::move(pending)));
}

}  // namespace

std::unique_ptr<FrameSource> openTrace(const std::string& path, std::string& error) {
    const bool standardInput = path == kStandardStream;
    const std::string name = standardInput ? kStandardInputName : path;
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open the trace: " + std::strerror(errno) + " (check the path given to --replay)";
        return nullptr;
    }
    const auto refuse = [&](const std::string& what) {
        if (!standardInput) ::close(fd);
        error = what;
        return nullptr;
    };
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        return refuse(name + ": is a directory, not a trace (give a candump log or a pcapng file)");
    const bool regular = S_ISREG(st.st_mode);
    const off_t start = regular ? ::lseek(fd, 0, SEEK_CUR) : 0;
    std::string head, what;
    if (!readHead(fd, sizeof kPcapngMagic, head, what)) return refuse(name + ": " + what);
    const bool pcapng = head.size() == sizeof kPcapngMagic && std::memcmp(head.data(), kPcapngMagic, head.size()) == 0;
    // A file can be read twice: once through, so that nothing that is no trace starts a
    // replay, then for the replay. A pipe is checked as it comes.
    if (regular) {
        std::unique_ptr<FrameSource> check = traceReader(pcapng, fd, name, false, head);
        TraceFrame frame;
        while (check->next(frame)) {
        }
        if (!check->error().empty()) return refuse(check->error());
        if (start < 0 || ::lseek(fd, start, SEEK_SET) != start)
            return refuse(name + ": cannot read the trace again: " + std::strerror(errno));
        head.clear();
    }
    return traceReader(pcapng, fd, name, !standardInput, head);
}

}  // namespace tools
