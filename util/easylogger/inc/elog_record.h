// Deferred lines: an info, debug or verbose line is recorded at the call as what the drain
// thread needs to make it later, and the drain thread formats it with the same code as a
// line made at once, so the bytes are the same.
//
// A record in the asynchronous buffer (every part copied in and out with memcpy, so 4-byte
// alignment is enough on both targets):
//
//   0      2     3      4     5     6       8      12     16
//   +------+-----+------+-----+-----+-------+------+------+
//   | size |level|fields|kind |args |textLen| usec | sec  |  RecordHead
//   +------+-----+------+-----+-----+-------+------+------+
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
//   kDrops: the head alone; usec holds the number of lines dropped just before the record
//           that follows it.
//
//   The whole record is padded to a multiple of 4 bytes. A size of 0 marks the rest of the
//   buffer unused: the next record starts at offset 0. `sec` holds the low 32 bits of the
//   seconds; the drain thread takes the rest from its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace elog_detail {

constexpr size_t kRecordAlign = 4;
constexpr size_t kTextMax = 511;  // no text can show more than a whole line holds
constexpr size_t kArgsMax = 8;    // 2 bits of textLen each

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
    uint32_t usec;
    uint32_t sec;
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

// What a typed call site always passes, kept once in a static object of the site: its tag,
// source position and format, all literals.
struct Site {
    const char* tag;
    const char* file;
    const char* func;
    long line;
    const char* format;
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
// pointer given for %s has the length kNullText.
struct TextRef {
    uint16_t offset;
    uint16_t length;
};
constexpr uint16_t kNullText = 0xFFFF;

constexpr size_t alignRecord(size_t n) { return (n + kRecordAlign - 1) & ~(kRecordAlign - 1); }

}  // namespace elog_detail
