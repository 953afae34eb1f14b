// Keeps a copy of the frames a decode reads (--listen can0 --record FILE): each one with the
// instant and the mark it came with, as a candump log line (as `candump -x -L` prints them) or,
// for a FILE named *.pcapng, a pcapng packet (TraceWriter.h). Frames of other kinds are
// counted by the source and not written.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "TraceReader.h"
#include "TraceWriter.h"

namespace tools {

class RecordingSource : public FrameSource {
public:
    // `iface` names the interface of a pcapng file; `out` stays the caller's to close.
    RecordingSource(FrameSource& inner, std::FILE* out, const std::string& iface,
                    TraceFormat format = TraceFormat::Candump)
        : m_inner(inner), m_writer(traceWriter(format, out, iface)) {}

    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_inner.error(); }
    const SkippedFrames& skipped() const override { return m_inner.skipped(); }
    const char* recordName() const override { return m_inner.recordName(); }

    // The first write that failed ("No space left on device"), empty while none has.
    const std::string& writeError() const { return m_writer->error(); }

private:
    FrameSource& m_inner;
    std::unique_ptr<TraceWriter> m_writer;
};

}  // namespace tools
