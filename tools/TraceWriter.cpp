/*
 * Picks a trace's format from the ending of its path, builds the writer for that format, and keeps
 * the text of the first failed write in the base class both writers share.
 */
#include "TraceWriter.h"

#include <cerrno>
#include <cstring>

#include "Pcapng.h"

namespace tools {

TraceFormat traceFormatFor(const std::string& path) {
    static const std::string ending = ".pcapng";
    // The length is tested first: for a path shorter than the ending, such as "-", the subtraction
    // would wrap around and compare would throw.
    const bool pcapng = path.size() >= ending.size() &&
                        path.compare(path.size() - ending.size(), ending.size(), ending) == 0;
    return pcapng ? TraceFormat::Pcapng : TraceFormat::Candump;
}

const char* traceFormatName(TraceFormat format) {
    return format == TraceFormat::Pcapng ? "pcapng" : "candump log";
}

void TraceWriter::noteFailure() {
    if (m_error.empty()) m_error = std::strerror(errno);
}

void CandumpWriter::write(const LogLine& line) {
    const std::string text = formatLogLine(line) + "\n";  // whole, whatever bytes the name holds
    if (std::fwrite(text.data(), 1, text.size(), m_out) != text.size()) noteFailure();
}

std::unique_ptr<TraceWriter> traceWriter(TraceFormat format, std::FILE* out, const std::string& iface) {
    if (format == TraceFormat::Pcapng) return std::unique_ptr<TraceWriter>(new PcapngWriter(out, iface));
    return std::unique_ptr<TraceWriter>(new CandumpWriter(out));
}

}  // namespace tools
