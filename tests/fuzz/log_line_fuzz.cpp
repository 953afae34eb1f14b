// Line assembly of the logging facility with any tag, level and message bytes, through the
// plug-in's own set-up (CreateInstance): every call gives exactly one output of at most 512
// bytes ending in its newline, and at the plug-in's levels (error, warn, info) the output is
// byte for byte the header and the message cut to 511 bytes. Shapes 4 to 6 are deferred
// lines (the plug-in's CT_LOG_I: arguments copied at the call, formatted by the drain
// thread), with the tag "can_tulk" at info level; shape 6 gives texts without a NUL in heap
// blocks exactly as long as the precision lets printf read (AddressSanitizer stops a read of
// one byte more), and texts of unsigned and signed bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzEnv.h"
#include "FuzzInput.h"
#include "service/impl/ProtocolImpl.h"
#include "util/easylogger/inc/elog.h"

namespace {

int g_capture = -1;

std::string takeOutput() {
    elog_flush();
    std::string all;
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(g_capture, chunk, sizeof chunk, at)) > 0) {
        all.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    if (ftruncate(g_capture, 0) != 0 || lseek(g_capture, 0, SEEK_SET) != 0) std::abort();
    return all;
}

[[noreturn]] void fail(const char* what, const std::string& out, const std::string& want) {
    std::fprintf(stderr, "log line: %s\n  output (%zu bytes): %s\n  wanted (%zu bytes): %s\n",
                 what, out.size(), out.c_str(), want.size(), want.c_str());
    std::abort();
}

bool isTimeText(const std::string& t) {
    // 2024-05-06 07:08:09.123456
    static const char kShape[] = "dddd-dd-dd dd:dd:dd.dddddd";
    if (t.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool digit = t[i] >= '0' && t[i] <= '9';
        if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::privateLogging();
    g_capture = memfd_create("log_line_fuzz", 0);
    if (g_capture < 0 || dup2(g_capture, STDOUT_FILENO) < 0) std::abort();
    CreateInstance()->release();  // the production set-up: formats, start, banner line
    takeOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t level = in.byte() % 6;
    const uint8_t shape = in.byte() % 7;
    std::string tag = in.text();
    if (in.byte() & 1) tag = CAN_TULK_LOG_TAG;
    tag = tag.c_str();  // a C text ends at its first NUL
    const std::string a = in.text();
    const int number = static_cast<int32_t>(in.u32());
    const std::string b = in.bytes(2000);  // messages far beyond the 512-byte line

    char message[4200];
    switch (shape) {
        case 0:
            elog_output(level, tag.c_str(), __FILE__, __func__, __LINE__, "%s", b.c_str());
            std::snprintf(message, sizeof message, "%s", b.c_str());
            break;
        case 1:
            elog_output(level, tag.c_str(), __FILE__, __func__, __LINE__, "%s: %s", a.c_str(),
                        b.c_str());
            std::snprintf(message, sizeof message, "%s: %s", a.c_str(), b.c_str());
            break;
        case 2:
            elog_output(level, tag.c_str(), __FILE__, __func__, __LINE__, "%.*s|%d|0x%x",
                        static_cast<int>(b.size()), b.data(), number, static_cast<unsigned>(number));
            std::snprintf(message, sizeof message, "%.*s|%d|0x%x", static_cast<int>(b.size()),
                          b.data(), number, static_cast<unsigned>(number));
            break;
        case 4:
            level = ELOG_LVL_INFO;
            tag = CAN_TULK_LOG_TAG;
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, "%s: %s|%d|0x%x|%zu", a.c_str(),
                                 b.c_str(), number, static_cast<unsigned>(number), b.size());
            std::snprintf(message, sizeof message, "%s: %s|%d|0x%x|%zu", a.c_str(), b.c_str(),
                          number, static_cast<unsigned>(number), b.size());
            break;
        case 5:
            level = ELOG_LVL_INFO;
            tag = CAN_TULK_LOG_TAG;
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, "%.*s|%-*d|%s%s", number % 600,
                                 b.c_str(), number % 40, number, a.c_str(), b.c_str());
            std::snprintf(message, sizeof message, "%.*s|%-*d|%s%s", number % 600, b.c_str(),
                          number % 40, number, a.c_str(), b.c_str());
            break;
        case 6: {
            level = ELOG_LVL_INFO;
            tag = CAN_TULK_LOG_TAG;
            const size_t size = b.size();
            std::unique_ptr<char[]> block(new char[size ? size : 1]);  // no NUL after the text
            std::memcpy(block.get(), b.data(), size);
            const int whole = static_cast<int>(size);
            const int part = static_cast<int>(static_cast<uint32_t>(number) % (size + 1));
            const auto* bytes = reinterpret_cast<const unsigned char*>(a.c_str());
            const auto* signedBytes = reinterpret_cast<const signed char*>(a.c_str());
            ELOG_OUTPUT_DEFERRED(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, "%.*s|%s|%.*s|%5.3s", whole, block.get(),
                                 bytes, part, block.get(), signedBytes);
            std::snprintf(message, sizeof message, "%.*s|%s|%.*s|%5.3s", whole, block.get(), a.c_str(),
                          part, block.get(), a.c_str());
            break;
        }
        default:
            elog_output(level, tag.c_str(), __FILE__, __func__, __LINE__, "%s%s%s%s", b.c_str(),
                        b.c_str(), a.c_str(), b.c_str());
            std::snprintf(message, sizeof message, "%s%s%s%s", b.c_str(), b.c_str(), a.c_str(),
                          b.c_str());
            break;
    }
    const std::string out = takeOutput();

    if (out.empty() || out.size() > ELOG_LINE_BUF_SIZE || out.back() != '\n')
        fail("not one line of at most 512 bytes", out, "");
    if (level < 1 || level > 3) return 0;  // levels the plug-in does not use: shape only

    static const char* const kLevel[] = {"A/", "E/", "W/", "I/", "D/", "V/"};
    std::string head = kLevel[level] + tag;
    if (tag.size() < 8) head.append(8 - tag.size(), ' ');
    head += " [";
    if (out.size() < head.size() + 26 + 2) fail("header cut", out, head);
    const std::string time = out.substr(head.size(), 26);
    if (!isTimeText(time)) fail("time text", out, head);
    std::string want = head + time + "] " + message;
    if (want.size() > ELOG_LINE_BUF_SIZE - 1) want.resize(ELOG_LINE_BUF_SIZE - 1);
    want += "\n";
    if (out != want) fail("line", out, want);
    return 0;
}
