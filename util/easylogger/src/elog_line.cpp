// Line assembly.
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
#include "elog_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "elog_format.h"
#include "util/easylogger/inc/elog_record.h"

// Turns a logging call, or a record stored earlier, into one finished line in the caller's buffer.
// A Header gathers the texts, addLead and addTrail append them through a LineBuilder on either
// side of the time, the message takes the room left, and endLine closes the line. Direct calls and
// notices read their field flags from g_lineFormat at that moment, while other records carry the
// flags and values stored with them. The cached entry keeps the rendered header pieces of a call
// site and hands a record to elog_line_record when its shortcut does not apply.
std::atomic<uint8_t> elog_detail::g_lineFormat[ELOG_LVL_TOTAL_NUM] = {};

namespace {

using elog_detail::RecordHead;
using elog_detail::RecordWhere;

constexpr size_t kLineMax = ELOG_LINE_BUF_SIZE - 1;  // the newline takes the last byte
const char* const kLevelText[ELOG_LVL_TOTAL_NUM] = {"A/", "E/", "W/", "I/", "D/", "V/"};

// Appends to buf without a terminator. len never passes kLineMax, so the subtraction for the room
// cannot wrap, and text that does not fit is cut silently. The limit is the line's, not that of a
// smaller buffer: whoever points buf at one must check the lengths first.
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
    // The texts are borrowed for the time of the call. Those shown must be terminated and not
    // null, because their lengths come from strlen; a field that is not shown gets "".
    const char* tag;
    const char* file;
    const char* func;
    long line;
    const char* time;
    const char* process;
    const char* thread;
};

// One of these is enough to open the bracket in addLead; addTrail tests the same mask to close it,
// so the two must stay in step.
constexpr size_t kBracketFields = ELOG_FMT_TIME | ELOG_FMT_P_INFO | ELOG_FMT_T_INFO;

// The header up to the time text: level text, padded tag, "[".
void addLead(LineBuilder& b, const Header& h) {
    const size_t fmt = h.fmt;
    if (fmt & ELOG_FMT_LVL) b.add(kLevelText[h.level]);
    if (fmt & ELOG_FMT_TAG) {
        const size_t tagLen = std::strlen(h.tag);
        b.add(h.tag, tagLen);
        // A longer tag is written whole; without the test the unsigned difference would wrap and
        // fill the rest of the line with spaces.
        if (tagLen <= ELOG_FILTER_TAG_MAX_LEN) b.spaces(ELOG_FILTER_TAG_MAX_LEN - tagLen);
        b.add(" ", 1);
    }
    if (fmt & kBracketFields) b.add("[", 1);
}

// The header after the time text: process, thread, "] ", the source position.
void addTrail(LineBuilder& b, const Header& h) {
    const size_t fmt = h.fmt;
    if (fmt & kBracketFields) {
        // The time was added between addLead and addTrail, so its separator is owed here, and only
        // when another bracket field follows.
        if ((fmt & ELOG_FMT_TIME) && (fmt & (ELOG_FMT_P_INFO | ELOG_FMT_T_INFO))) b.add(" ", 1);
        if (fmt & ELOG_FMT_P_INFO) {
            b.add(h.process);
            if (fmt & ELOG_FMT_T_INFO) b.add(" ", 1);
        }
        if (fmt & ELOG_FMT_T_INFO) b.add(h.thread);
        b.add("] ", 2);
    }
    // Each part adds a separator only when a later one is shown: path and line give "(a.cpp:12)",
    // path and function "(a.cpp fn)", function and line "(fn:12)".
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
            // A number with more digits than the limit keeps its leading ones.
            b.add(number, n < ELOG_LINE_NUM_MAX_LEN ? static_cast<size_t>(n) : ELOG_LINE_NUM_MAX_LEN);
        }
        b.add(")", 1);
    }
}

void addHeader(LineBuilder& b, const Header& h) {
    addLead(b, h);
    if (h.fmt & ELOG_FMT_TIME) b.add(h.time);
    addTrail(b, h);
}

size_t endLine(LineBuilder& b) {
    // len is at most kLineMax, so the newline lands in the buffer's last byte at the latest, even
    // after a cut.
    b.buf[b.len] = '\n';
    return b.len + 1;
}

uint8_t fieldsOf(uint8_t level) {
    return elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
}

// The count lies straight after the head, where the ring's putDrops stores it. That head has no
// field flags of its own, so the line takes the warn level's current ones through
// elog_line_notice.
size_t dropsLine(const char* record, char* line, const ElogTime& t, ElogTimeCache* time) {
    uint32_t dropped;
    std::memcpy(&dropped, record + sizeof(RecordHead), sizeof dropped);
    char message[64];
    const int n = std::snprintf(message, sizeof message, ELOG_DROP_FORMAT,
                                static_cast<unsigned long>(dropped));
    return elog_line_notice(line, message, n > 0 ? static_cast<size_t>(n) : 0, t, time);
}

}  // namespace

size_t elog_line_direct(char* line, uint8_t level, const char* tag, const char* file,
                        const char* func, long lineNo, const char* format, va_list args) {
    const size_t fmt = fieldsOf(level);
    LineBuilder b{line, 0};
    Header h{level, fmt, tag, file, func, lineNo, "", "", ""};
    if (fmt & ELOG_FMT_TIME) h.time = elog_port_get_time();
    if (fmt & ELOG_FMT_P_INFO) h.process = elog_port_get_p_info();
    if (fmt & ELOG_FMT_T_INFO) h.thread = elog_port_get_t_info();
    addHeader(b, h);
    // elog_format may put a terminator one byte past the room it is given. That is at most the
    // byte kept for the newline, which endLine then writes. A null format leaves a line with the
    // header alone.
    if (b.len < kLineMax && format) b.len += elog_format(line + b.len, kLineMax - b.len, format, args);
    return endLine(b);
}

size_t elog_line_record(const char* record, char* line, const ElogTime& t, ElogTimeCache* time) {
    RecordHead h;
    std::memcpy(&h, record, sizeof h);
    if (h.kind == elog_detail::kDrops) return dropsLine(record, line, t, time);
    const bool text = h.kind != elog_detail::kTyped;
    using elog_detail::layoutOf;
    // The layout is worked out in steps, because later offsets depend on lengths found through
    // earlier ones: with zero lengths it locates the site and the position block, their lengths
    // then locate the tag, and the tag's length locates the message. An offset of 0 means the part
    // is absent.
    elog_detail::Layout l = layoutOf(h.fields, h.kind, 0, 0, 0, 0, 0);
    static const elog_detail::Site kNoSite = {"", "", "", 0, nullptr};
    const elog_detail::Site* call = &kNoSite;
    // Copied rather than read through a cast pointer: records are multiples of 4 bytes, which does
    // not align an 8-byte pointer.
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
    // The ids come from the record, since the thread formatting it is not the one that logged.
    if (h.fields & ELOG_FMT_P_INFO) elog_port_process_text(w.pid, process);
    if (h.fields & ELOG_FMT_T_INFO) elog_port_thread_text(static_cast<long>(w.thread), thread);
    Header head{h.level,
                h.fields,
                tag ? tag : "",
                text ? (l.file ? record + l.file : "") : (site.file ? site.file : ""),
                text ? (l.func ? record + l.func : "") : (site.func ? site.func : ""),
                static_cast<long>(w.line),
                h.fields & ELOG_FMT_TIME ? elog_port_time_text(t, time) : "",
                process,
                thread};
    LineBuilder b{line, 0};
    addHeader(b, head);
    if (b.len < kLineMax) {
        if (text) {
            b.add(record + l.text, h.textLen);
        } else if (site.format) {
            // In a typed record the head's textLen holds the kinds of the arguments, not a length,
            // and args holds their number.
            b.len += elog_format_record(line + b.len, kLineMax - b.len, site.format,
                                        record + l.args, h.args, h.textLen, record);
        }
    }
    return endLine(b);
}

size_t elog_line_lead(char* out, uint8_t level, uint8_t fields, const char* tag) {
    LineBuilder b{out, 0};
    addLead(b, Header{level, fields, tag, "", "", 0, "", "", ""});
    return b.len;
}

size_t elog_line_trail(char* out, uint8_t fields) {
    LineBuilder b{out, 0};
    addTrail(b, Header{0, fields, "", "", "", 0, "", "", ""});
    return b.len;
}

size_t elog_line_notice(char* line, const char* message, size_t n, const ElogTime& t,
                        ElogTimeCache* time) {
    const size_t fmt = fieldsOf(ELOG_LVL_WARN);
    char process[16] = "", thread[16] = "";
    // A notice has no record behind it, so it shows the process and thread that are writing it.
    if (fmt & ELOG_FMT_P_INFO) elog_port_process_text(static_cast<long>(getpid()), process);
    if (fmt & ELOG_FMT_T_INFO) elog_port_thread_text(elog_port_thread_id(), thread);
    Header h{ELOG_LVL_WARN, fmt, ELOG_NOTICE_TAG, __FILE__, __func__, __LINE__,
             elog_port_time_text(t, time), process, thread};
    LineBuilder b{line, 0};
    addHeader(b, h);
    // The length is passed in, so message needs no terminator.
    b.add(message, n);
    return endLine(b);
}
