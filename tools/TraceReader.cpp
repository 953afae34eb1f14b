#include "TraceReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "StandardStreams.h"

namespace tools {

namespace {

constexpr size_t kReadSize = 65536;

const char* const kExpected =
    " (expected a candump log line such as \"(1700000000.000100) can0 7F0#0102000000000000\")";

}  // namespace

CandumpReader::CandumpReader(int fd, std::string name, bool owned)
    : m_fd(fd), m_name(std::move(name)), m_owned(owned), m_buf(kReadSize + kTraceLineLimit) {}

CandumpReader::~CandumpReader() {
    if (m_owned && m_fd >= 0) ::close(m_fd);
}

// One line without its '\n'. A read interrupted by a signal ends the trace as its end would:
// the host stops on the signal, and a replay waiting on a pipe must not hold it.
CandumpReader::Read CandumpReader::readLine(std::string& line) {
    for (;;) {
        const char* from = m_buf.data() + m_begin;
        const void* nl = std::memchr(from, '\n', m_end - m_begin);
        const size_t n = nl ? size_t(static_cast<const char*>(nl) - from) : m_end - m_begin;
        if (n > kTraceLineLimit) {
            m_error = m_name + ":" + std::to_string(m_line + 1) + ": a line longer than " +
                      std::to_string(kTraceLineLimit) + " bytes, which no candump log line is (is it the right file?)";
            return Read::Failed;
        }
        if (nl) {
            line.assign(from, n);
            m_begin += n + 1;
            return Read::Line;
        }
        if (m_begin > 0) {
            std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const ssize_t got = ::read(m_fd, m_buf.data() + m_end, m_buf.size() - m_end);
        if (got < 0 && errno == EINTR) return Read::End;
        if (got < 0) {
            m_error = m_name + ": cannot read the trace: " + std::strerror(errno);
            return Read::Failed;
        }
        if (got == 0) {
            if (m_begin == m_end) return Read::End;
            line.assign(m_buf.data() + m_begin, m_end - m_begin);  // a last line without '\n'
            m_begin = m_end;
            return Read::Line;
        }
        m_end += size_t(got);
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
        switch (frame.line.kind) {
            case FrameKind::Classic:
                frame.lineNumber = m_line;
                return true;
            case FrameKind::Remote: ++m_skipped.remote; break;
            case FrameKind::Fd: ++m_skipped.canFd; break;
            case FrameKind::Error: ++m_skipped.error; break;
        }
    }
}

bool FrameList::next(TraceFrame& frame) {
    while (m_next < m_lines.size()) {
        frame.line = m_lines[m_next++];
        frame.lineNumber = long(m_next);
        switch (frame.line.kind) {
            case FrameKind::Classic: return true;
            case FrameKind::Remote: ++m_skipped.remote; break;
            case FrameKind::Fd: ++m_skipped.canFd; break;
            case FrameKind::Error: ++m_skipped.error; break;
        }
    }
    return false;
}

std::unique_ptr<FrameSource> openTrace(const std::string& path, std::string& error) {
    const bool standardInput = path == kStandardStream;
    const std::string name = standardInput ? kStandardInputName : path;
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open the trace: " + std::strerror(errno) + " (check the path given to --replay)";
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!standardInput) ::close(fd);
        error = name + ": is a directory, not a trace (give a candump log file)";
        return nullptr;
    }
    // A file can be read twice: once through, so that nothing that is no trace starts a
    // replay, then for the replay. A pipe is checked as it comes.
    if (S_ISREG(st.st_mode)) {
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        CandumpReader check(fd, name, false);
        TraceFrame frame;
        while (check.next(frame)) {
        }
        if (!check.error().empty() || start < 0 || ::lseek(fd, start, SEEK_SET) != start) {
            error = check.error().empty() ? name + ": cannot read the trace again: " + std::strerror(errno)
                                          : check.error();
            if (!standardInput) ::close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<FrameSource>(new CandumpReader(fd, name, !standardInput));
}

}  // namespace tools
