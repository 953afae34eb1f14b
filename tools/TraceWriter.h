// Recording a trace, frame by frame, in one of the two formats the trace readers take
// (TraceReader.h), chosen by the file's name:
//
//   NAME.pcapng    pcapng with the SocketCAN link type (Pcapng.h): Wireshark, tshark and
//                  tcpdump read it, and the dissector in tools/wireshark/ shows its frames
//   any other name the candump log (Candump.h), which can-utils read; so is "-" (standard
//                  output), which a reader at the other end of a pipe takes line by line
//
// The ending is compared as it stands: "trace.PCAPNG" is a candump log.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "Candump.h"

namespace tools {

enum class TraceFormat { Candump, Pcapng };

TraceFormat traceFormatFor(const std::string& path);
// "candump log" or "pcapng", as the summary names a trace.
const char* traceFormatName(TraceFormat format);

class TraceWriter {
public:
    virtual ~TraceWriter() = default;
    // One classic frame with its time, direction and (candump) interface.
    virtual void write(const LogLine& line) = 0;
    // The first write that failed ("No space left on device"), empty while none has: a trace
    // that lost a frame must not be named as the run's trace.
    const std::string& error() const { return m_error; }

protected:
    // After a write to the stream failed: keeps errno's text unless an earlier one is kept.
    void noteFailure();

private:
    std::string m_error;
};

class CandumpWriter : public TraceWriter {
public:
    explicit CandumpWriter(std::FILE* out) : m_out(out) {}
    void write(const LogLine& line) override;

private:
    std::FILE* m_out;
};

// A writer of `format` on `out`, which stays the caller's to close; `iface` names the one
// interface of a pcapng file (a candump line carries its own).
std::unique_ptr<TraceWriter> traceWriter(TraceFormat format, std::FILE* out, const std::string& iface);

}  // namespace tools
