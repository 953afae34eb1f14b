#include "Trace.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "StandardStreams.h"

namespace tools {

RecordingBus::RecordingBus(Bus& inner, std::FILE* out, std::string iface, TraceFormat format)
    : m_inner(inner), m_writer(traceWriter(format, out, iface)), m_iface(std::move(iface)) {}

void RecordingBus::write(const CanFrame& frame, char direction) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    LogLine line;
    line.seconds = now.tv_sec;
    line.micros = int32_t(now.tv_usec);
    line.iface = m_iface;
    line.frame = frame;
    line.direction = direction;
    m_writer->write(line);
    ++m_lines;
}

bool RecordingBus::send(const CanFrame& frame) {
    if (!m_inner.send(frame)) return false;
    write(frame, 'T');
    return true;
}

bool RecordingBus::receive(CanFrame& frame, Clock::time_point deadline) {
    if (!m_inner.receive(frame, deadline)) return false;
    write(frame, 'R');
    return true;
}

int RecordingBus::discardPending(std::vector<CanFrame>* discarded) {
    std::vector<CanFrame> stale;
    const int n = m_inner.discardPending(&stale);
    for (const auto& f : stale) write(f, 'R');
    if (discarded) discarded->insert(discarded->end(), stale.begin(), stale.end());
    return n;
}

bool ReplayBus::load(const std::string& path, std::string& error) {
    std::unique_ptr<FrameSource> source = openTrace(path, error);
    if (!source) return false;
    assign(std::move(source));
    if (m_haveAhead) return true;
    error = m_error.empty() ? (path == kStandardStream ? std::string(kStandardInputName) : path) +
                                  ": holds no frame to replay (record one with --record FILE or candump -l)"
                            : m_error;
    return false;
}

void ReplayBus::assign(std::unique_ptr<FrameSource> source) {
    m_source = std::move(source);
    m_haveAhead = false;
    m_sawSent = m_sawReceived = false;
    m_requestMark = 0;
    m_failed = false;
    m_error.clear();
    advance();
}

void ReplayBus::assign(std::vector<LogLine> lines) { assign(std::unique_ptr<FrameSource>(new FrameList(std::move(lines)))); }

void ReplayBus::advance() {
    m_haveAhead = m_source->next(m_ahead);
    if (m_haveAhead) {
        m_sawSent = m_sawSent || m_ahead.line.direction == 'T';
        m_sawReceived = m_sawReceived || m_ahead.line.direction == 'R';
    } else if (!m_source->error().empty()) {
        m_failed = true;
        m_error = m_source->error();
    }
}

bool ReplayBus::isRequest(const LogLine& line) const {
    if (marksBothWays() && line.direction && m_requestMark) return line.direction == m_requestMark;
    return sentBefore(line.frame);
}

bool ReplayBus::markedAsReply(const LogLine& line) const {
    return marksBothWays() && m_requestMark && line.direction && line.direction != m_requestMark;
}

bool ReplayBus::sentBefore(const CanFrame& frame) const {
    return std::find(m_sent.begin(), m_sent.end(), frame) != m_sent.end();
}

bool ReplayBus::send(const CanFrame& frame) {
    if (finished()) return false;
    if (!sentBefore(frame)) m_sent.push_back(frame);
    const long from = m_ahead.lineNumber;
    for (; m_haveAhead; advance()) {
        const LogLine& line = m_ahead.line;
        if (line.frame == frame && !markedAsReply(line)) {
            const LogLine found = line;
            if (!m_requestMark) m_requestMark = found.direction;
            advance();
            paceTo(found);
            return true;
        }
    }
    if (!m_failed) {
        m_error = "the trace holds no frame " + formatFrame(frame) + " from its " + m_source->recordName() + " " +
                  std::to_string(from) + " on (the plug-in asked for something that was not recorded)";
        m_failed = true;
    }
    return false;
}

// The time since the first request saturates at a year either way: a trace's seconds may
// take 18 digits, whose microseconds no 64-bit number holds (nor the nanoseconds a pacer's
// clock counts in), and a wait of a year is no replay anyone waits for.
void ReplayBus::paceTo(const LogLine& line) {
    if (!m_pacer) return;
    if (!m_paceStarted) {
        m_paceStarted = true;
        m_paceOrigin = {line.seconds, line.micros};
    }
    constexpr int64_t kYear = 366LL * 24 * 3600;
    int64_t seconds = line.seconds - m_paceOrigin.first;  // both below 10^18: no overflow
    int64_t micros = int64_t(line.micros) - m_paceOrigin.second;
    if (seconds > kYear) seconds = kYear, micros = 0;
    if (seconds < -kYear) seconds = -kYear, micros = 0;
    m_pacer(std::chrono::microseconds(seconds * 1000000 + micros));
}

bool ReplayBus::receive(CanFrame& frame, Clock::time_point) {
    if (finished() || isRequest(m_ahead.line)) return false;
    frame = m_ahead.line.frame;
    advance();
    return true;
}

}  // namespace tools
