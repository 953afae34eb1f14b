#include "Trace.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "StandardStreams.h"

namespace tools {

RecordingBus::RecordingBus(Bus& inner, std::FILE* out, std::string iface)
    : m_inner(inner), m_out(out), m_iface(std::move(iface)) {}

void RecordingBus::write(const CanFrame& frame, char direction) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    LogLine line;
    line.seconds = now.tv_sec;
    line.micros = int32_t(now.tv_usec);
    line.iface = m_iface;
    line.frame = frame;
    line.direction = direction;
    if (std::fprintf(m_out, "%s\n", formatLogLine(line).c_str()) < 0 && m_writeError.empty())
        m_writeError = std::strerror(errno);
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
    if (path == kStandardStream) return read(std::cin, kStandardInputName, error);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a trace (give a candump log file)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the trace: " + std::strerror(errno) + " (check the path given to --replay)";
        return false;
    }
    return read(in, path, error);
}

bool ReplayBus::read(std::istream& in, const std::string& name, std::string& error) {
    std::vector<LogLine> lines;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text[0] == '#' || text == "\r") continue;
        LogLine line;
        std::string what;
        if (!parseLogLine(text, line, what)) {
            error = name + ":" + std::to_string(number) + ": " + what +
                    " (expected a candump log line such as \"(1700000000.000100) can0 7F0#0102000000000000\")";
            return false;
        }
        lines.push_back(line);
    }
    if (in.bad()) {
        error = name + ": cannot read the trace: " + std::strerror(errno);
        return false;
    }
    if (lines.empty()) {
        error = name + ": holds no frame to replay (record one with --record FILE or candump -l)";
        return false;
    }
    assign(std::move(lines));
    return true;
}

void ReplayBus::assign(std::vector<LogLine> lines) {
    m_lines = std::move(lines);
    m_directions = false;
    for (const auto& l : m_lines)
        if (l.direction) m_directions = true;
}

bool ReplayBus::isSent(const LogLine& line) const {
    return m_directions ? line.direction == 'T' : sentBefore(line.frame);
}

bool ReplayBus::sentBefore(const CanFrame& frame) const {
    return std::find(m_sent.begin(), m_sent.end(), frame) != m_sent.end();
}

bool ReplayBus::send(const CanFrame& frame) {
    if (m_diverged) return false;
    if (!sentBefore(frame)) m_sent.push_back(frame);
    for (size_t i = m_next; i < m_lines.size(); ++i) {
        if (m_lines[i].frame == frame && (!m_directions || m_lines[i].direction == 'T')) {
            m_next = i + 1;
            paceTo(m_lines[i]);
            return true;
        }
    }
    m_error = "the trace holds no frame " + formatFrame(frame) + " after its entry " + std::to_string(m_next) +
              " (the plug-in asked for something that was not recorded)";
    m_diverged = true;
    return false;
}

void ReplayBus::paceTo(const LogLine& line) {
    if (!m_pacer) return;
    const std::chrono::microseconds stamp(line.seconds * 1000000 + line.micros);
    if (!m_paceStarted) {
        m_paceStarted = true;
        m_paceOrigin = stamp;
    }
    m_pacer(stamp - m_paceOrigin);
}

bool ReplayBus::receive(CanFrame& frame, Clock::time_point) {
    if (m_diverged || m_next >= m_lines.size()) return false;
    if (isSent(m_lines[m_next])) return false;
    frame = m_lines[m_next++].frame;
    return true;
}

}  // namespace tools
