// The logging core: filters, and the choice between a record for the drain thread and a line
// written at once by its caller.
//
// Info, debug and verbose lines become records (elog_record.h): what the line needs,
// captured at the call, formatted by the drain thread (elog_drain.h). A typed call
// (ELOG_OUTPUT_DEFERRED) copies its arguments, and its common case is made beside the buffer
// (elog_ring.cpp); elog_output formats its message at the call, since its arguments come as
// a va_list. Errors and warnings, and every line while there is no drain thread, are made
// at once (elog_line.h) and handed to the sinks by their caller (elog_deliver.h), which
// waits for them only within the bounds.
#include "util/easylogger/inc/elog.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "elog_clock_convert.h"
#include "elog_deliver.h"
#include "elog_drain.h"
#include "elog_format.h"
#include "elog_line.h"
#include "elog_ring.h"
#include "util/easylogger/inc/elog_port.h"

namespace {

using elog_detail::Layout;
using elog_detail::layoutOf;
using elog_detail::RecordWhere;

constexpr size_t kLineMax = ELOG_LINE_BUF_SIZE - 1;  // the newline takes the last byte
constexpr size_t kRecordMax = 8192;  // 8 texts of 511 bytes and the rest fit

bool g_initialized = false;
bool g_asyncAvailable = false;  // a drain thread was started at the set-up
std::atomic<bool> g_outputEnabled{false};

// Guarded by the output lock: the record of a deferred call written at once, and the
// conversion of its count, with a pair of its own for every such line.
alignas(elog_detail::kRecordAlign) char g_directRecord[kRecordMax];
ElogTimeCache g_directTime;
ElogClockConverter* g_directClock = nullptr;

size_t textLen(const char* text) { return strnlen(text, elog_detail::kTextMax); }

void copyText(char* to, const char* text, size_t len) {
    std::memcpy(to, text, len);
    to[len] = '\0';
}

// The head and the parts shown by the fields; `stamp` is the count of the call.
void fillRecord(char* record, const Layout& l, uint8_t level, uint8_t fields, uint32_t word1,
                ElogStamp stamp, const elog_detail::Site* site, const char* file, size_t fileLen,
                const char* func, size_t funcLen, long line) {
    elog_detail::writeHead(record, elog_detail::headWord0(static_cast<uint16_t>(l.size), level, fields),
                           word1, stamp);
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

// Stores a record for a call's message made now (elog_output at an asynchronous level), with
// the count its caller read before the lock: false when it did not fit (dropped whole). The
// producers' lock is held.
bool putTextRecord(uint8_t level, const char* tag, const char* file, const char* func,
                   long line, const char* message, size_t messageLen, ElogStamp read) {
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const size_t fileLen = fields & ELOG_FMT_DIR ? textLen(file) : 0;
    const size_t funcLen = fields & ELOG_FMT_FUNC ? textLen(func) : 0;
    const size_t tagLen = fields & ELOG_FMT_TAG ? textLen(tag) : 0;
    const uint8_t kind = elog_detail::kText;
    const Layout l = layoutOf(fields, kind, fileLen, funcLen, tagLen, 0, messageLen);
    const ElogStamp stamp = elog_ring_stamp(read);
    char* record = elog_ring_reserve(static_cast<uint32_t>(l.size));
    if (!record) return false;
    fillRecord(record, l, level, fields,
               elog_detail::headWord1(kind, 0, static_cast<uint16_t>(messageLen)), stamp, nullptr,
               file, fileLen, func, funcLen, line);
    if (l.tag) copyText(record + l.tag, tag, tagLen);
    std::memcpy(record + l.text, message, messageLen);
    return true;
}

// Whether records may be stored now; a forked child starts its drain thread here, with its
// first line that needs one. The producers' lock is held.
bool recordsTaken() {
    if (elog_ring_child_needs_drain()) elog_drain_start_child();
    return elog_ring_ready();
}

// A line its caller made: to the sinks now, within the bounds; the file's through the drain
// thread, which a forked child starts now if it has none yet. What a sink did not take is the
// drain thread's to write; without a drain thread (it could not be started, or it has just
// stopped) the caller writes what is owed itself, again within the bounds, and says the
// sinks' notices.
void deliverAtOnce(const char* line, size_t n) {
    elog_ring_lock();
    if (elog_ring_child_needs_drain()) elog_drain_start_child();
    bool drain = elog_drain_running();
    elog_ring_unlock();
    const bool kept = elog_deliver_now(line, n, drain);
    elog_ring_lock();
    drain = elog_drain_running();
    elog_ring_unlock();
    if (drain) {
        if (kept) elog_ring_wake();
        return;
    }
    char room[ELOG_LINE_BUF_SIZE];
    elog_deliver_pump(room, sizeof room, ElogWriter::kCaller);
    ElogTimeCache time;
    elog_deliver_notices(&time, ElogWriter::kCaller);
}

void writeAtOnce(uint8_t level, const char* tag, const char* file, const char* func, long lineNo,
                 const char* format, va_list args) {
    char line[ELOG_LINE_BUF_SIZE];
    elog_port_output_lock();
    const size_t n = elog_line_direct(line, level, tag, file, func, lineNo, format, args);
    elog_port_output_unlock();
    deliverAtOnce(line, n);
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
    // Made once and never freed: a line may be written at once until the process ends.
    static ElogClockConverter directClock(elog_clock_choice());
    g_directClock = &directClock;
    elog_deliver_init(elog_ring_wake);
    g_asyncAvailable = elog_drain_init();
    return ELOG_NO_ERR;
}

void elog_start(void) {
    g_outputEnabled = true;
    // Without a drain thread every level is written at once rather than lost.
    elog_ring_lock();
    elog_ring_enable(g_asyncAvailable);
    elog_ring_unlock();
    elog_output(ELOG_LVL_INFO, ELOG_NOTICE_TAG, __FILE__, __func__, __LINE__,
                "EasyLogger V%s is initialize success.", ELOG_SW_VERSION);
    elog_deliver_start();  // the banner stays the first line
}

void elog_set_fmt(uint8_t level, size_t set) {
    if (level >= ELOG_LVL_TOTAL_NUM) return;
    elog_port_output_lock();
    elog_detail::g_lineFormat[level].store(static_cast<uint8_t>(set & ELOG_FMT_ALL), std::memory_order_relaxed);
    elog_ring_set_fields(level, static_cast<uint8_t>(set & ELOG_FMT_ALL));
    elog_port_output_unlock();
}

void elog_flush(void) {
    elog_drain_flush();
    elog_deliver_flush();
}

uint32_t elog_get_dropped(void) { return elog_ring_dropped(); }

void elog_output(uint8_t level, const char* tag, const char* file, const char* func,
                 const long line, const char* format, ...) {
    if (!g_outputEnabled.load(std::memory_order_relaxed)) return;
    if (!elog_lvl_enabled(level) || level >= ELOG_LVL_TOTAL_NUM) return;
    if (!tag) tag = "";
    if (!file) file = "";
    if (!func) func = "";
    va_list args;
    va_start(args, format);
    if (level >= ELOG_LVL_INFO && g_asyncAvailable) {
        // The message is made now: the arguments do not outlive the call.
        char message[ELOG_LINE_BUF_SIZE];
        const size_t n = format ? elog_format(message, kLineMax, format, args) : 0;
        va_end(args);
        const ElogStamp read = elog_clock_read();
        // Decided under the producers' lock, as the stop disables the records under it: a
        // line racing the stop is either a record the drain thread still writes, or written
        // at once.
        elog_ring_lock();
        if (recordsTaken()) {
            bool wake = false;
            if (putTextRecord(level, tag, file, func, line, message, n, read))
                wake = elog_ring_commit();
            else
                elog_ring_count_drop();
            elog_ring_unlock();
            if (wake) elog_ring_wake();
            return;
        }
        elog_ring_unlock();
        va_start(args, format);  // no drain thread: written at once
    }
    writeAtOnce(level, tag, file, func, line, format, args);
    va_end(args);
}

bool elog_defer_begin_other(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                            uint32_t shape, size_t argBytes, size_t textBytes) {
    if (!g_outputEnabled.load(std::memory_order_relaxed)) return false;
    if (level >= ELOG_LVL_TOTAL_NUM) return false;
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const Layout l = layoutOf(fields, elog_detail::kTyped, 0, 0, 0, argBytes, textBytes);
    if (l.size > kRecordMax) return false;  // cannot happen within kArgsMax

    ElogStamp stamp = elog_clock_read();
    elog_ring_lock();
    d->direct = !(level >= ELOG_LVL_INFO && recordsTaken());
    char* record;
    if (d->direct) {
        elog_ring_unlock();
        elog_port_output_lock();
        // Read again under the output lock, which orders the lines written at once.
        stamp = elog_clock_read();
        record = g_directRecord;
    } else {
        stamp = elog_ring_stamp(stamp);
        if (!(record = elog_ring_reserve(static_cast<uint32_t>(l.size)))) {
            elog_ring_count_drop();
            elog_ring_unlock();
            return false;
        }
    }
    fillRecord(record, l, level, fields, shape, stamp, site, nullptr, 0, nullptr, 0, site->line);
    d->record = record;
    d->arg = record + l.args;
    d->textAt = l.text;
    return true;
}

void elog_defer_end_direct(ElogDeferred* d) {
    char line[ELOG_LINE_BUF_SIZE];
    g_directClock->takePair();
    const ElogTime t = g_directClock->toWall(elog_detail::recordStamp(d->record));
    const size_t n = elog_line_record(d->record, line, t, &g_directTime);
    elog_port_output_unlock();
    deliverAtOnce(line, n);
}

// At a normal process end, and when the library is unloaded: what waits is written, the
// drain thread ends, the sinks close. Lines logged later are written at once.
namespace {
struct Shutdown {
    ~Shutdown() {
        if (!g_initialized) return;
        elog_drain_stop();
        elog_deliver_stop();
    }
} g_shutdown;
}  // namespace
