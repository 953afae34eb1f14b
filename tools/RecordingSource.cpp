/*
 * Passes frames through, writing each line before the caller sees it.
 */
#include "RecordingSource.h"

namespace tools {

bool RecordingSource::next(TraceFrame& frame) {
    if (!m_inner.next(frame)) return false;
    m_writer->write(frame.line);
    return true;
}

}  // namespace tools
