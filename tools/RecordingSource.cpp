#include "RecordingSource.h"

#include <cerrno>
#include <cstring>

namespace tools {

bool RecordingSource::next(TraceFrame& frame) {
    if (!m_inner.next(frame)) return false;
    if (std::fprintf(m_out, "%s\n", formatLogLine(frame.line).c_str()) < 0 && m_writeError.empty())
        m_writeError = std::strerror(errno);
    return true;
}

}  // namespace tools
