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
//
// Info, debug and verbose lines become records (elog_record.h): what the line needs,
// captured at the call, formatted by the drain thread with the header code below. A typed
// call (elog_output_deferred) copies its arguments; elog_output formats its message at the
// call, since its arguments come as a va_list.
#include "elog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "elog_async.h"
#include "elog_core.h"
#include "elog_file.h"
#include "elog_format.h"
#include "elog_port.h"

namespace {

using elog_detail::alignRecord;
using elog_detail::RecordHead;
using elog_detail::RecordWhere;

constexpr size_t kLineMax = ELOG_LINE_BUF_SIZE - 1;  // the newline takes the last byte
constexpr size_t kRecordMax = 8192;  // 8 texts of 511 bytes and the rest fit
const char* const kLevelText[ELOG_LVL_TOTAL_NUM] = {"A/", "E/", "W/", "I/", "D/", "V/"};
constexpr uint8_t kWhereFields =
    ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE;

// Tag filter of the kit; this configuration lets every tag through (and there is no keyword
// filter).
const char* const kFilterTag = "";

bool g_initialized = false;
bool g_asyncAvailable = false;
std::atomic<bool> g_outputEnabled{false};
std::atomic<bool> g_asyncEnabled{false};

// Guarded by the output lock: the line and record of a call written at once.
char g_line[ELOG_LINE_BUF_SIZE];
alignas(elog_detail::kRecordAlign) char g_directRecord[kRecordMax];
ElogTimeCache g_directTime;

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

// Everything a header shows, as texts.
struct Header {
    uint8_t level;
    size_t fmt;
    const char* tag;
    const char* file;
    const char* func;
    long line;
    const char* time;
    const char* process;
    const char* thread;
};

void addHeader(LineBuilder& b, const Header& h) {
    const size_t fmt = h.fmt;
    if (fmt & ELOG_FMT_LVL) b.add(kLevelText[h.level]);
    if (fmt & ELOG_FMT_TAG) {
        const size_t tagLen = std::strlen(h.tag);
        b.add(h.tag, tagLen);
        if (tagLen <= ELOG_FILTER_TAG_MAX_LEN) b.spaces(ELOG_FILTER_TAG_MAX_LEN - tagLen);
        b.add(" ", 1);
    }
    if (fmt & (ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) {
        b.add("[", 1);
        if (fmt & ELOG_FMT_TIME) {
            b.add(h.time);
            if (fmt & (ELOG_FMT_P_INFO | ELOG_FMT_T_INFO)) b.add(" ", 1);
        }
        if (fmt & ELOG_FMT_P_INFO) {
            b.add(h.process);
            if (fmt & ELOG_FMT_T_INFO) b.add(" ", 1);
        }
        if (fmt & ELOG_FMT_T_INFO) b.add(h.thread);
        b.add("] ", 2);
    }
    if (fmt & (ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE)) {
        b.add("(", 1);
        if (fmt & ELOG_FMT_DIR) {
            b.add(h.file);
            if (fmt & ELOG_FMT_FUNC)
                b.add(" ", 1);
            else if (fmt & ELOG_FMT_LINE)
                b.add(":", 1);
        }
        if (fmt & ELOG_FMT_FUNC) {
            b.add(h.func);
            if (fmt & ELOG_FMT_LINE) b.add(":", 1);
        }
        if (fmt & ELOG_FMT_LINE) {
            char number[24];
            const int n = std::snprintf(number, sizeof number, "%ld", h.line);
            b.add(number, n < ELOG_LINE_NUM_MAX_LEN ? static_cast<size_t>(n) : ELOG_LINE_NUM_MAX_LEN);
        }
        b.add(")", 1);
    }
}

size_t endLine(LineBuilder& b) {
    b.buf[b.len] = '\n';
    return b.len + 1;
}

// The line of a call written at once, in g_line; its length, newline included.
size_t assemble(uint8_t level, const char* tag, const char* file, const char* func, long line,
                const char* format, va_list args) {
    const size_t fmt = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    LineBuilder b{g_line, 0};
    Header h{level, fmt, tag, file, func, line, "", "", ""};
    if (fmt & ELOG_FMT_TIME) h.time = elog_port_get_time();
    if (fmt & ELOG_FMT_P_INFO) h.process = elog_port_get_p_info();
    if (fmt & ELOG_FMT_T_INFO) h.thread = elog_port_get_t_info();
    addHeader(b, h);
    if (b.len < kLineMax && format) b.len += elog_format(g_line + b.len, kLineMax - b.len, format, args);
    return endLine(b);
}

// Where the parts of a record lie (offsets from its start); see elog_record.h.
struct Layout {
    size_t call = 0, where = 0, file = 0, func = 0, tag = 0, args = 0, text = 0, size = 0;
};

Layout layoutOf(uint8_t fields, uint8_t kind, size_t fileLen, size_t funcLen, size_t tagLen,
                size_t argBytes, size_t bytes) {
    Layout l;
    size_t n = sizeof(RecordHead);
    if (kind == elog_detail::kTyped) {
        l.call = n;
        n += sizeof(const elog_detail::Site*);
    }
    if (fields & kWhereFields) {
        l.where = n;
        n += sizeof(RecordWhere);
        if (kind == elog_detail::kText) {  // a typed call's come from its site
            if (fields & ELOG_FMT_DIR) l.file = n, n += fileLen + 1;
            if (fields & ELOG_FMT_FUNC) l.func = n, n += funcLen + 1;
        }
    }
    if (kind == elog_detail::kText) {
        if (fields & ELOG_FMT_TAG) l.tag = n, n += tagLen + 1;
    } else {
        l.args = n;
        n += argBytes;
    }
    l.text = n;
    l.size = alignRecord(n + bytes);
    return l;
}

size_t textLen(const char* text) { return strnlen(text, elog_detail::kTextMax); }

void copyText(char* to, const char* text, size_t len) {
    std::memcpy(to, text, len);
    to[len] = '\0';
}

// The head and the parts shown by the fields; the time is that of the call.
void fillRecord(char* record, const Layout& l, uint8_t level, uint8_t fields, uint8_t kind,
                unsigned args, unsigned kinds, const elog_detail::Site* site, const char* file, size_t fileLen,
                const char* func, size_t funcLen, long line) {
    const ElogTime now = elog_port_now();
    RecordHead h;
    h.size = static_cast<uint16_t>(l.size);
    h.level = level;
    h.fields = fields;
    h.kind = kind;
    h.args = static_cast<uint8_t>(args);
    h.textLen = static_cast<uint16_t>(kinds);
    h.usec = static_cast<uint32_t>(now.usec);
    h.sec = static_cast<uint32_t>(now.sec);
    std::memcpy(record, &h, sizeof h);
    if (l.call) std::memcpy(record + l.call, &site, sizeof site);
    if (l.where == 0) return;
    RecordWhere w = {};
    w.line = line;
    if (fields & ELOG_FMT_P_INFO) w.pid = static_cast<int32_t>(getpid());
    if (fields & ELOG_FMT_T_INFO) w.thread = elog_port_thread_id();
    w.fileLen = static_cast<uint16_t>(fileLen);
    w.funcLen = static_cast<uint16_t>(funcLen);
    std::memcpy(record + l.where, &w, sizeof w);
    if (l.file) copyText(record + l.file, file, fileLen);
    if (l.func) copyText(record + l.func, func, funcLen);
}

// Stores a record for a call's message made now (elog_output at an asynchronous level):
// false when it did not fit (dropped whole). The producers' lock is held.
bool putTextRecord(uint8_t level, const char* tag, const char* file, const char* func,
                   long line, const char* message, size_t messageLen) {
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const size_t fileLen = fields & ELOG_FMT_DIR ? textLen(file) : 0;
    const size_t funcLen = fields & ELOG_FMT_FUNC ? textLen(func) : 0;
    const size_t tagLen = fields & ELOG_FMT_TAG ? textLen(tag) : 0;
    const uint8_t kind = elog_detail::kText;
    const Layout l = layoutOf(fields, kind, fileLen, funcLen, tagLen, 0, messageLen);
    char* record = elog_async_reserve(static_cast<uint32_t>(l.size));
    if (!record) return false;
    fillRecord(record, l, level, fields, kind, 0, 0, nullptr, file, fileLen, func, funcLen, line);
    const uint16_t len = static_cast<uint16_t>(messageLen);
    std::memcpy(record + offsetof(RecordHead, textLen), &len, sizeof len);
    if (l.tag) copyText(record + l.tag, tag, tagLen);
    std::memcpy(record + l.text, message, messageLen);
    return true;
}

// Lines written at once take the output lock for the whole line; so do deferred calls made
// while there is no drain thread.
void outputLocked(const char* line, size_t size) { elog_port_output(line, size); }

}  // namespace

std::atomic<uint8_t> elog_detail::g_filterLevel{ELOG_LVL_VERBOSE};
std::atomic<uint8_t> elog_detail::g_lineFormat[ELOG_LVL_TOTAL_NUM] = {};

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
    elog_async_enable(g_asyncAvailable);
    elog_output(ELOG_LVL_INFO, "elog", __FILE__, __func__, __LINE__,
                "EasyLogger V%s is initialize success.", ELOG_SW_VERSION);
}

void elog_set_fmt(uint8_t level, size_t set) {
    if (level >= ELOG_LVL_TOTAL_NUM) return;
    elog_port_output_lock();
    elog_detail::g_lineFormat[level].store(static_cast<uint8_t>(set & ELOG_FMT_ALL), std::memory_order_relaxed);
    elog_port_output_unlock();
}

void elog_flush(void) { elog_async_flush(); }

uint32_t elog_get_dropped(void) { return elog_async_dropped(); }

void elog_output(uint8_t level, const char* tag, const char* file, const char* func,
                 const long line, const char* format, ...) {
    if (!g_outputEnabled.load(std::memory_order_relaxed)) return;
    if (!elog_lvl_enabled(level) || level >= ELOG_LVL_TOTAL_NUM) return;
    if (!tag) tag = "";
    if (*kFilterTag && !std::strstr(tag, kFilterTag)) return;
    if (!file) file = "";
    if (!func) func = "";
    const bool async = level >= ELOG_LVL_INFO && g_asyncEnabled.load(std::memory_order_relaxed);
    va_list args;
    va_start(args, format);
    if (async) {
        // The message is made now: the arguments do not outlive the call.
        char message[ELOG_LINE_BUF_SIZE];
        const size_t n = format ? elog_format(message, kLineMax, format, args) : 0;
        va_end(args);
        elog_async_lock();
        if (elog_async_ready()) {
            bool wake = false;
            if (putTextRecord(level, tag, file, func, line, message, n))
                wake = elog_async_commit();
            else
                elog_async_count_drop();
            elog_async_unlock();
            if (wake) elog_async_wake();
            return;
        }
        elog_async_unlock();
        va_start(args, format);  // no drain thread: written at once
    }
    elog_port_output_lock();
    outputLocked(g_line, assemble(level, tag, file, func, line, format, args));
    elog_port_output_unlock();
    va_end(args);
}

bool elog_core_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                           uint32_t shape, size_t argBytes, size_t textBytes) {
    const unsigned args = shape >> 8 & 0xFFu;
    const unsigned kinds = shape >> 16;
    if (!g_outputEnabled.load(std::memory_order_relaxed)) return false;
    if (level >= ELOG_LVL_TOTAL_NUM) return false;
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const Layout l = layoutOf(fields, elog_detail::kTyped, 0, 0, 0, argBytes, textBytes);
    if (l.size > kRecordMax) return false;  // cannot happen within kArgsMax

    elog_async_lock();
    d->direct = !(level >= ELOG_LVL_INFO && g_asyncEnabled.load(std::memory_order_relaxed) &&
                  elog_async_ready());
    char* record;
    if (d->direct) {
        elog_async_unlock();
        elog_port_output_lock();
        record = g_directRecord;
    } else if (!(record = elog_async_reserve(static_cast<uint32_t>(l.size)))) {
        elog_async_count_drop();
        elog_async_unlock();
        return false;
    }
    fillRecord(record, l, level, fields, elog_detail::kTyped, args, kinds, site, nullptr, 0, nullptr,
               0, site->line);
    d->record = record;
    d->arg = record + l.args;
    d->textAt = l.text;
    return true;
}

void elog_core_defer_end_direct(ElogDeferred* d) {
    outputLocked(g_line, elog_core_record_line(d->record, g_line, &g_directTime));
    elog_port_output_unlock();
}

namespace {

// The seconds of a record from their low 32 bits: the nearest such second to now.
int64_t fullSecond(uint32_t low) {
    const int64_t now = elog_port_now().sec;
    return now + static_cast<int32_t>(low - static_cast<uint32_t>(now));
}

}  // namespace

size_t elog_core_record_line(const char* record, char* line, ElogTimeCache* time) {
    RecordHead h;
    std::memcpy(&h, record, sizeof h);
    const bool text = h.kind != elog_detail::kTyped;
    Layout l = layoutOf(h.fields, h.kind, 0, 0, 0, 0, 0);
    static const elog_detail::Site kNoSite = {"", "", "", 0, nullptr};
    const elog_detail::Site* call = &kNoSite;
    if (l.call) std::memcpy(&call, record + l.call, sizeof call);
    const elog_detail::Site& site = *call;
    RecordWhere w = {};
    if (l.where) std::memcpy(&w, record + l.where, sizeof w);
    const char* tag = text ? "" : (site.tag ? site.tag : "");
    // The layout needs the copied texts' lengths.
    l = layoutOf(h.fields, h.kind, w.fileLen, w.funcLen, 0, 0, 0);
    if (text && l.tag) {
        tag = record + l.tag;
        l = layoutOf(h.fields, h.kind, w.fileLen, w.funcLen, std::strlen(tag), 0, 0);
    }
    char process[16] = "", thread[16] = "";
    if (h.fields & ELOG_FMT_P_INFO) elog_port_process_text(w.pid, process);
    if (h.fields & ELOG_FMT_T_INFO) elog_port_thread_text(static_cast<long>(w.thread), thread);
    Header head{h.level,
                h.fields,
                tag ? tag : "",
                text ? (l.file ? record + l.file : "") : (site.file ? site.file : ""),
                text ? (l.func ? record + l.func : "") : (site.func ? site.func : ""),
                static_cast<long>(w.line),
                h.fields & ELOG_FMT_TIME
                    ? elog_port_time_text(ElogTime{fullSecond(h.sec), static_cast<int32_t>(h.usec)}, time)
                    : "",
                process,
                thread};
    LineBuilder b{line, 0};
    addHeader(b, head);
    if (b.len < kLineMax) {
        if (text) {
            b.add(record + l.text, h.textLen);
        } else if (site.format) {
            b.len += elog_format_record(line + b.len, kLineMax - b.len, site.format,
                                        record + l.args, h.args, h.textLen, record);
        }
    }
    return endLine(b);
}

size_t elog_core_drop_line(uint32_t dropped, char* line, ElogTimeCache* time) {
    const size_t fmt = elog_detail::g_lineFormat[ELOG_LVL_WARN].load(std::memory_order_relaxed);
    char process[16] = "", thread[16] = "";
    if (fmt & ELOG_FMT_P_INFO) elog_port_process_text(static_cast<long>(getpid()), process);
    if (fmt & ELOG_FMT_T_INFO) elog_port_thread_text(elog_port_thread_id(), thread);
    Header h{ELOG_LVL_WARN, fmt, ELOG_DROP_TAG, __FILE__, __func__, __LINE__,
             elog_port_time_text(elog_port_now(), time), process, thread};
    LineBuilder b{line, 0};
    addHeader(b, h);
    char message[64];
    const int n = std::snprintf(message, sizeof message, ELOG_DROP_FORMAT,
                                static_cast<unsigned long>(dropped));
    b.add(message, n > 0 ? static_cast<size_t>(n) : 0);
    return endLine(b);
}

// At a normal process end, and when the library is unloaded: what waits is written, the
// drain thread ends, the file is closed. Lines logged later are written at once.
namespace {
struct Shutdown {
    ~Shutdown() {
        if (!g_initialized) return;
        elog_async_lock();
        g_asyncEnabled = false;
        elog_async_unlock();
        elog_async_enable(false);
        elog_async_stop();
        elog_file_deinit();
    }
} g_shutdown;
}  // namespace
