// Keeps a copy of the frames a decode reads (--listen can0 --record FILE): each one as a
// candump log line with the instant and the mark it came with, as `candump -x -L` prints them.
// Frames of other kinds are counted by the source and not written.
#pragma once

#include <cstdio>
#include <string>

#include "TraceReader.h"

namespace tools {

class RecordingSource : public FrameSource {
public:
    RecordingSource(FrameSource& inner, std::FILE* out) : m_inner(inner), m_out(out) {}

    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_inner.error(); }
    const SkippedFrames& skipped() const override { return m_inner.skipped(); }

    // The first write that failed ("No space left on device"), empty while none has.
    const std::string& writeError() const { return m_writeError; }

private:
    FrameSource& m_inner;
    std::FILE* m_out;
    std::string m_writeError;
};

}  // namespace tools
