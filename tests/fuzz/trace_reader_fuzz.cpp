// The trace readers of the reference host with any bytes, through FrameSource as --replay
// reads a pipe (the first bytes already taken, as openTrace takes them to tell the format):
// built as fuzz_trace_candump (CandumpReader) and fuzz_trace_pcapng (PcapngReader). Beside
// the sanitizers' checks, every frame must be one the host can carry, the records must move
// forward, the frames no more than the bytes, a fault must name the trace, and every frame
// must come back the same from its own format's writer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/Pcapng.h"
#include "tools/TraceReader.h"

using namespace tools;

namespace {

void check(bool ok, const char* what, long record) {
    if (ok) return;
    std::fprintf(stderr, "trace reader: %s (record %ld)\n", what, record);
    std::abort();
}

#ifdef CAN_TULK_FUZZ_PCAPNG
std::unique_ptr<FrameSource> reader(int fd, std::string pending) {
    return std::unique_ptr<FrameSource>(new PcapngReader(fd, "trace", false, std::move(pending)));
}
#else
std::unique_ptr<FrameSource> reader(int fd, std::string pending) {
    return std::unique_ptr<FrameSource>(new CandumpReader(fd, "trace", false, std::move(pending)));
}
#endif

// The frames of `bytes` as the reader gives them; the fault, if any, in `error`.
std::vector<LogLine> readAll(int fd, const uint8_t* data, size_t size, std::string& error) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
    const size_t head = size < sizeof kPcapngMagic ? size : sizeof kPcapngMagic;
    for (size_t done = head; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    std::unique_ptr<FrameSource> source = reader(fd, std::string(reinterpret_cast<const char*>(data), head));
    std::vector<LogLine> lines;
    long previous = 0;
    for (TraceFrame f; source->next(f);) {
        const LogLine& l = f.line;
        check(f.lineNumber > previous, "records do not move forward", f.lineNumber);
        previous = f.lineNumber;
        check(l.kind == FrameKind::Classic, "a frame of another kind came through", f.lineNumber);
        check(l.frame.len <= 8, "more than 8 data bytes", f.lineNumber);
        check(l.frame.extended ? l.frame.id <= kExtendedMask : l.frame.id <= kStandardMask, "identifier too wide",
              f.lineNumber);
        check(l.seconds >= 0 && l.micros >= 0 && l.micros <= 999999, "time stamp out of range", f.lineNumber);
        check(l.direction == 0 || l.direction == 'T' || l.direction == 'R', "no direction", f.lineNumber);
        lines.push_back(l);
        check(lines.size() <= size, "more frames than bytes", f.lineNumber);
    }
    error = source->error();
    check(error.empty() || error.rfind("trace:", 0) == 0, "a fault that does not name the trace", previous);
    return lines;
}

// The frames written again, in the reader's own format.
std::string rewritten(const std::vector<LogLine>& lines) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    if (!out) std::abort();
    {
#ifdef CAN_TULK_FUZZ_PCAPNG
        PcapngWriter writer(out, "can0");
#else
        CandumpWriter writer(out);
#endif
        for (const LogLine& l : lines) writer.write(l);
    }
    std::fclose(out);
    std::string bytes(buf, size);
    std::free(buf);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("trace", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::string error;
    const std::vector<LogLine> lines = readAll(fd, data, size, error);
#ifdef CAN_TULK_FUZZ_PCAPNG
    // The writer counts microseconds in 64 bits; no recording has later time stamps.
    for (const LogLine& l : lines)
        if (l.seconds > 1000000000000LL) return 0;
#endif
    const std::string again = rewritten(lines);
    std::string againError;
    const std::vector<LogLine> back =
        readAll(fd, reinterpret_cast<const uint8_t*>(again.data()), again.size(), againError);
    check(againError.empty(), "the writer's own trace is refused", 0);
    check(back.size() == lines.size(), "the writer's own trace holds other frames", long(back.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogLine& a = lines[i];
        const LogLine& b = back[i];
        check(a.frame == b.frame && a.direction == b.direction && a.seconds == b.seconds && a.micros == b.micros,
              "a frame written and read back differs", long(i));
#ifndef CAN_TULK_FUZZ_PCAPNG
        check(a.iface == b.iface, "an interface name written and read back differs", long(i));
#endif
    }
    return 0;
}
