// Deferred lines: an info, debug or verbose line is recorded at the call as what the drain
// thread needs to make it later, and the drain thread formats it with the same code as a
// line made at once, so the bytes are the same.
//
// A record in the asynchronous buffer:
//
//   0      2     3      4     5     6       8      12     16
//   +------+-----+------+-----+-----+-------+------+------+
//   | size |level|fields|kind |slots|textLen| usec | sec  |  RecordHead
//   +------+-----+------+-----+-----+-------+------+------+
//   then for a typed call (kTyped), at the next pointer boundary: its call site (RecordCall:
//   tag, file, function, line and format); then, at the next 8-byte boundary and when the
//   fields show any of them: line, process id and thread (RecordWhere) and, for kText, the file
//   and function texts (each with its NUL); then for kTyped the argument slots (8 bytes each, 8-byte aligned) and the bytes of
//   the texts they point to; for a message made at the call (kText) the tag text (with its
//   NUL, when the fields show the tag) and the message bytes.
//   The whole record is padded to a multiple of 8 bytes. A size of 0 marks the rest of the
//   buffer unused: the next record starts at offset 0. A head alone of kind kDrops, whose usec
//   holds a count, announces the lines dropped just before the record that follows it. `sec` holds the low 32 bits of the
//   seconds; the drain thread takes the rest from its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace elog_detail {

constexpr size_t kRecordAlign = 8;
constexpr size_t kTextMax = 511;  // no text can show more than a whole line holds

enum RecordKind : uint8_t {
    kTyped = 1,  // format (a literal) and argument slots
    kText = 2,   // the message made at the call, and copies of tag, file and function
    kDrops = 3,  // lines dropped ahead of the next record: the count in usec
};

struct RecordHead {
    uint16_t size;
    uint8_t level;
    uint8_t fields;
    uint8_t kind;
    uint8_t slots;
    uint16_t textLen;     // kText: bytes of the message; kTyped: which slots hold texts
    uint32_t usec;
    uint32_t sec;
};
static_assert(sizeof(RecordHead) == 16, "the head's layout is drawn above");

// What a typed call site always passes, kept once in a static object of the site: its tag,
// source position and format, all literals.
struct Site {
    const char* tag;
    const char* file;
    const char* func;
    long line;
    const char* format;
};

struct RecordCall {
    const Site* site;
};

// Present when the record's fields show any of process, thread, path, function, line.
struct RecordWhere {
    int64_t line;
    int32_t pid;
    int32_t spare;
    int64_t thread;
    uint16_t fileLen;  // each text is stored with its NUL
    uint16_t funcLen;
    uint32_t spare2;
};

// One argument as printf would take it. A text slot holds the offset of its bytes from the
// start of the record and their length; a null pointer given for %s has the length kNullText.
union Slot {
    int64_t i;
    uint64_t u;
    double d;
    struct {
        uint32_t offset;
        uint32_t length;
    } text;
};
constexpr uint32_t kNullText = 0xFFFFFFFFu;

constexpr size_t alignRecord(size_t n) { return (n + kRecordAlign - 1) & ~(kRecordAlign - 1); }

}  // namespace elog_detail
