// The logging core: filters, line assembly and the choice between synchronous and
// asynchronous output.
//
// A line, with every field flag set (fields whose flag is clear are left out with their
// separators):
//
//   I/can_tulk [2024-05-06 07:08:09.123456 pid:0042 tid:1234] (src/a.cpp fn:123)message\n
//   |  |       ||                          |        |       ||  |         |  |   ||
//   |  tag padded to 8, then one space     process  thread  || path     func line |message
//   level text  "[" time                                    "] " "("              ")"
//
// At most 511 bytes before the newline; anything longer is cut there.
#include "elog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "elog_async.h"
#include "elog_format.h"
#include "elog_port.h"

namespace {

constexpr size_t kLineMax = ELOG_LINE_BUF_SIZE - 1;  // the newline takes the last byte
const char* const kLevelText[ELOG_LVL_TOTAL_NUM] = {"A/", "E/", "W/", "I/", "D/", "V/"};

// Tag filter of the kit; this configuration lets every tag through (and there is no keyword
// filter).
const char* const kFilterTag = "";

bool g_initialized = false;
bool g_asyncAvailable = false;
std::atomic<bool> g_outputEnabled{false};
std::atomic<bool> g_asyncEnabled{false};

// Guarded by the output lock.
size_t g_format[ELOG_LVL_TOTAL_NUM] = {};
char g_line[ELOG_LINE_BUF_SIZE];

struct LineBuilder {
    char* buf;
    size_t len;

    void add(const char* text, size_t n) {
        const size_t room = kLineMax - len;
        if (n > room) n = room;
        std::memcpy(buf + len, text, n);
        len += n;
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void spaces(size_t n) {
        const size_t room = kLineMax - len;
        if (n > room) n = room;
        std::memset(buf + len, ' ', n);
        len += n;
    }
};

void addHeader(LineBuilder& b, uint8_t level, size_t fmt, const char* tag, const char* file,
               const char* func, long line) {
    if (fmt & ELOG_FMT_LVL) b.add(kLevelText[level]);
    if (fmt & ELOG_FMT_TAG) {
        const size_t tagLen = std::strlen(tag);
        b.add(tag, tagLen);
        if (tagLen <= ELOG_FILTER_TAG_MAX_LEN) b.spaces(ELOG_FILTER_TAG_MAX_LEN - tagLen);
        b.add(" ", 1);
    }
    if (fmt & (ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) {
        b.add("[", 1);
        if (fmt & ELOG_FMT_TIME) {
            b.add(elog_port_get_time());
            if (fmt & (ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) b.add(" ", 1);
        }
        if (fmt & ELOG_FMT_P_INFO) {
            b.add(elog_port_get_p_info());
            if (fmt & ELOG_FMT_T_INFO) b.add(" ", 1);
        }
        if (fmt & ELOG_FMT_T_INFO) b.add(elog_port_get_t_info());
        b.add("] ", 2);
    }
    if (fmt & (ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)) {
        b.add("(", 1);
        if (fmt & ELOG_FMT_DIR) {
            b.add(file);
            if (fmt & ELOG_FMT_FUNC)
                b.add(" ", 1);
            else if (fmt & ELOG_FMT_LINE)
                b.add(":", 1);
        }
        if (fmt & ELOG_FMT_FUNC) {
            b.add(func);
            if (fmt & ELOG_FMT_LINE) b.add(":", 1);
        }
        if (fmt & ELOG_FMT_LINE) {
            char number[24];
            const int n = std::snprintf(number, sizeof number, "%ld", line);
            b.add(number, n < ELOG_LINE_NUM_MAX_LEN ? static_cast<size_t>(n) : ELOG_LINE_NUM_MAX_LEN);
        }
        b.add(")", 1);
    }
}

// Builds the whole line in g_line and returns its length, newline included.
size_t assemble(uint8_t level, const char* tag, const char* file, const char* func, long line,
                const char* format, va_list args) {
    LineBuilder b{g_line, 0};
    addHeader(b, level, g_format[level], tag, file, func, line);
    if (b.len < kLineMax && format)
        b.len += elog_format(g_line + b.len, kLineMax - b.len, format, args);
    g_line[b.len] = '\n';
    return b.len + 1;
}

}  // namespace

std::atomic<uint8_t> elog_detail::g_filterLevel{ELOG_LVL_VERBOSE};

void elog_set_filter_lvl(uint8_t level) {
    if (level > ELOG_LVL_VERBOSE) level = ELOG_LVL_VERBOSE;
    elog_detail::g_filterLevel.store(level, std::memory_order_relaxed);
}

uint8_t elog_get_filter_lvl(void) {
    return elog_detail::g_filterLevel.load(std::memory_order_relaxed);
}

ElogErrCode elog_init(void) {
    if (g_initialized) return ELOG_NO_ERR;
    g_initialized = true;
    elog_port_init();
    g_asyncAvailable = elog_async_init();
    return ELOG_NO_ERR;
}

void elog_start(void) {
    g_outputEnabled = true;
    // Without a drain thread every level is written at once rather than lost.
    g_asyncEnabled = g_asyncAvailable;
    elog_output(ELOG_LVL_INFO, "elog", __FILE__, __func__, __LINE__,
                "EasyLogger V%s is initialize success.", ELOG_SW_VERSION);
}

void elog_set_fmt(uint8_t level, size_t set) {
    if (level >= ELOG_LVL_TOTAL_NUM) return;
    elog_port_output_lock();
    g_format[level] = set;
    elog_port_output_unlock();
}

void elog_flush(void) { elog_async_flush(); }

uint32_t elog_get_dropped(void) {
    elog_port_output_lock();
    const uint32_t dropped = elog_async_dropped();
    elog_port_output_unlock();
    return dropped;
}

void elog_output(uint8_t level, const char* tag, const char* file, const char* func,
                 const long line, const char* format, ...) {
    if (!g_outputEnabled.load(std::memory_order_relaxed)) return;
    if (!elog_lvl_enabled(level) || level >= ELOG_LVL_TOTAL_NUM) return;
    if (!tag) tag = "";
    if (*kFilterTag && !std::strstr(tag, kFilterTag)) return;
    if (!file) file = "";
    if (!func) func = "";
    const bool async = level >= ELOG_LVL_INFO && g_asyncEnabled.load(std::memory_order_relaxed);

    elog_port_output_lock();
    // A full buffer would drop the line anyway: do not spend time formatting it.
    if (async && elog_async_drop_if_full()) {
        elog_port_output_unlock();
        return;
    }
    va_list args;
    va_start(args, format);
    const size_t size = assemble(level, tag, file, func, line, format, args);
    va_end(args);
    bool wake = false;
    if (async)
        wake = elog_async_put(g_line, size);
    else
        elog_port_output(g_line, size);
    elog_port_output_unlock();
    if (wake) elog_async_wake();
}
