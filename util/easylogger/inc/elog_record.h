// Deferred lines: an info, debug or verbose line is recorded at the call as what the drain
// thread needs to make it later, and the drain thread formats it with the same code as a
// line made at once, so the bytes are the same.
//
// A record in the asynchronous buffer (every part copied in and out with memcpy, so 4-byte
// alignment is enough on both targets):
//
//   0      2     3      4     5     6       8             16
//   +------+-----+------+-----+-----+-------+-------------+
//   | size |level|fields|kind |args |textLen|    stamp    |  RecordHead
//   +------+-----+------+-----+-----+-------+-------------+
//
//   kTyped: the call site (a pointer to its static Site: tag, file, function, line, format);
//           RecordWhere when the fields show process, thread, path, function or line; the
//           arguments packed in order (4 bytes for a value of 32 bits or less, 8 for a wider
//           one or a double, and for a text its pointer as given then 2 bytes offset and
//           2 bytes length of its copy); then the copies of the texts, each with its NUL.
//           textLen holds the arguments' kinds, 2 bits each (ArgKind).
//   kText:  RecordWhere when shown, with the file and function texts (each with its NUL);
//           the tag text with its NUL (when the fields show the tag); the message made at
//           the call, textLen bytes.
//   kDrops: the head, then 4 bytes: the number of lines dropped just before the record
//           that follows it. Its time is that of the drop's discovery, so it is never later
//           than the line after it.
//
//   The whole record is padded to a multiple of 4 bytes. A size of 0 marks the rest of the
//   buffer unused: the next record starts at offset 0. `stamp` is the count of the time source
//   at the call (elog_port_clock.h), low word first; the thread that formats the record turns
//   it into the wall-clock time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elog_fields.h"

// A time as a line shows it: seconds and microseconds of the wall clock.
struct ElogTime {
    int64_t sec;
    int32_t usec;
};

// A count of the time source at a call (elog_port_clock.h), which the thread formatting the
// line turns into an ElogTime.
typedef uint64_t ElogStamp;

namespace elog_detail {

constexpr size_t kRecordAlign = 4;
constexpr size_t kTextMax = 511;  // no text can show more than a whole line holds
constexpr size_t kArgsMax = 8;    // 2 bits of textLen each
// The fields that need more than the head.
constexpr uint8_t kWhereFields =
    ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE;

enum RecordKind : uint8_t {
    kTyped = 1,
    kText = 2,
    kDrops = 3,
};

enum ArgKind : unsigned {
    kArg32 = 0,  // integers, pointers and the like of 32 bits or less, zero-extended
    kArg64 = 1,  // wider integers and pointers; a double
    kArgText = 2,
};
constexpr size_t kTextArgSize = sizeof(void*) + 4;
constexpr size_t sizeOfKind(unsigned kind) {
    return kind == kArgText ? kTextArgSize : kind == kArg64 ? 8 : 4;
}

struct RecordHead {
    uint16_t size;
    uint8_t level;
    uint8_t fields;
    uint8_t kind;
    uint8_t args;
    uint16_t textLen;  // kText: bytes of the message; kTyped: the arguments' kinds
    uint32_t stampLow;
    uint32_t stampHigh;
};
static_assert(sizeof(RecordHead) == 16, "the head's layout is drawn above");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the head is written as 32-bit words");

// The head's first two 32-bit words, as a caller writes them in one go.
constexpr uint32_t headWord0(uint16_t size, uint8_t level, uint8_t fields) {
    return size | static_cast<uint32_t>(level) << 16 | static_cast<uint32_t>(fields) << 24;
}
constexpr uint32_t headWord1(uint8_t kind, uint8_t args, uint16_t textLen) {
    return kind | static_cast<uint32_t>(args) << 8 | static_cast<uint32_t>(textLen) << 16;
}

// The one place a record's head is written: its two words and the count of the call.
// A 64-bit machine writes them as two 64-bit words (the first word and the count's low word
// first: little-endian) rather than gather four; a 32-bit one as the four words it holds.
inline void writeHead(char* record, uint32_t word0, uint32_t word1, ElogStamp stamp) {
    static_assert(sizeof(RecordHead) == 4 * sizeof(uint32_t), "the head's four words");
    if constexpr (sizeof(void*) == 8) {
        const uint64_t words = word0 | static_cast<uint64_t>(word1) << 32;
        std::memcpy(record, &words, sizeof words);
        std::memcpy(record + 8, &stamp, sizeof stamp);
    } else {
        const uint32_t low = static_cast<uint32_t>(stamp), high = static_cast<uint32_t>(stamp >> 32);
        std::memcpy(record, &word0, sizeof word0);
        std::memcpy(record + 4, &word1, sizeof word1);
        std::memcpy(record + 8, &low, sizeof low);
        std::memcpy(record + 12, &high, sizeof high);
    }
}

// The record's 32-bit word at index i (the head's first four: elog_record.h's drawing).
inline uint32_t recordWord(const char* record, size_t i) {
    uint32_t w;
    std::memcpy(&w, record + 4 * i, sizeof w);
    return w;
}

inline ElogStamp recordStamp(const char* record) {
    static_assert(offsetof(RecordHead, stampLow) == 8 && offsetof(RecordHead, stampHigh) == 12,
                  "the count in words 2 and 3");
    return static_cast<ElogStamp>(recordWord(record, 3)) << 32 | recordWord(record, 2);
}

constexpr size_t kDropsSize = sizeof(RecordHead) + 4;
static_assert(kDropsSize % kRecordAlign == 0, "a drops record keeps the alignment");

// What a typed call site always passes, kept once in a static object of the site: its tag,
// source position and format, all literals.
struct Site {
    const char* tag;
    const char* file;
    const char* func;
    long line;
    const char* format;
    // The drain's hint where in its cache of made lines this site's is (elog_line.h), one
    // more than the slot; it checks the slot's site. Read and written by the drain thread
    // only (relaxed atomics: a test's own cache may write it too), never by a caller.
    mutable uint8_t drainSlot = 0;
};

// Present when the record's fields show any of process, thread, path, function, line.
struct RecordWhere {
    int64_t line;
    int64_t thread;
    int32_t pid;
    uint16_t fileLen;  // kText: each text is stored with its NUL
    uint16_t funcLen;
};

// A text argument: where its copy lies from the start of the record, and its length; a null
// pointer given for %s, or a text not shown by %s, has the length kNullText.
struct TextRef {
    uint16_t offset;
    uint16_t length;
};
constexpr uint16_t kNullText = 0xFFFF;

constexpr size_t alignRecord(size_t n) { return (n + kRecordAlign - 1) & ~(kRecordAlign - 1); }

// Where the parts of a record lie (offsets from its start; 0 for a part it lacks), for the
// writer and the reader alike.
struct Layout {
    size_t call = 0, where = 0, file = 0, func = 0, tag = 0, args = 0, text = 0, size = 0;
};

constexpr Layout layoutOf(uint8_t fields, uint8_t kind, size_t fileLen, size_t funcLen,
                          size_t tagLen, size_t argBytes, size_t bytes) {
    Layout l;
    size_t n = sizeof(RecordHead);
    if (kind == kTyped) {
        l.call = n;
        n += sizeof(const Site*);
    }
    if (fields & kWhereFields) {
        l.where = n;
        n += sizeof(RecordWhere);
        if (kind == kText) {  // a typed call's come from its site
            if (fields & ELOG_FMT_DIR) l.file = n, n += fileLen + 1;
            if (fields & ELOG_FMT_FUNC) l.func = n, n += funcLen + 1;
        }
    }
    if (kind == kText) {
        if (fields & ELOG_FMT_TAG) l.tag = n, n += tagLen + 1;
    } else {
        l.args = n;
        n += argBytes;
    }
    l.text = n;
    l.size = alignRecord(n + bytes);
    return l;
}

}  // namespace elog_detail
