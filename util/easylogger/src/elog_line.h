// Line assembly: the header and message of a line, made by the same code for a line written
// at once by its caller, for a record formatted later by the drain thread, and for the lines
// the logging says about itself, so that their bytes agree.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "elog_format.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_port.h"
#include "util/easylogger/inc/elog_record.h"

namespace elog_detail {
// The field flags of each level's lines (elog_set_fmt).
extern std::atomic<uint8_t> g_lineFormat[ELOG_LVL_TOTAL_NUM];
}  // namespace elog_detail

// Each writes at most ELOG_LINE_BUF_SIZE bytes to line and returns the length, newline
// included.
//
// A call's line made now, with the calling thread's texts: the output lock is held.
size_t elog_line_direct(char* line, uint8_t level, const char* tag, const char* file,
                        const char* func, long lineNo, const char* format, va_list args);
// The line of a record (elog_record.h), whose call was at t (its count converted by the
// formatting thread); a drops record gives its announcement.
size_t elog_line_record(const char* record, char* line, const ElogTime& t, ElogTimeCache* time);
// The header of a line with the plain fields (no process, thread or source position) around
// its time text: level text, padded tag and "[" before it (the lead), "] " after it (the
// trail); at most ELOG_LINE_BUF_SIZE bytes each into out, their length.
size_t elog_line_lead(char* out, uint8_t level, uint8_t fields, const char* tag);
size_t elog_line_trail(char* out, uint8_t fields);

// What the drain thread keeps of each typed call site it meets, for its lines with the plain
// fields: the site's line made ready once, as the pieces it is made of, with the text of the
// current second in its head. A line then copies the pieces whole, writes its microseconds
// and converts its numbers, nothing else:
//
//   first  "I/can_tulk [2024-05-06 07:08:09."    the head: lead, the second's text and "."
//          "......"                              room for the line's microseconds
//          "] Converted Parameter ID: 0x", %x    op 0: the trail and the format's first text,
//                                                a conversion of the argument at `argAt`
//   op 1   "\n", none                            the format's text after it and the newline
//
// The head, the microseconds' room and op 0's text lie one after the other in `text`, copied
// as one piece; each later op's text starts at a word there.
//
// A site whose format or header does not fit, or that converts what the formatter leaves to
// the C library, keeps only its key: its lines are made by elog_line_record. So is a line
// whose %s texts would take it near its cut at 511 bytes, or that holds a null %s or %p. A
// site is a static object of the deferred call: its address names it, with the same texts,
// while the drain thread runs; with the level, the fields and the arguments' kinds it is the
// key of its line.
struct ElogSiteLine {
    static constexpr size_t kHeadMax = 48;  // "I/", a tag of up to 24 characters, " [", 19, "."
    static constexpr size_t kCopySlack = 16;  // the pieces are copied 16 bytes at a time
    static constexpr size_t kMicrosRoom = 8;  // the six digits, the next text at a word after
    static constexpr size_t kTextMax = kHeadMax + kMicrosRoom + 160;  // the pieces, and that slack
    static constexpr size_t kOpsMax = elog_detail::kArgsMax + 1;
    // How an op's conversion is written: the usual ones (a 32-bit value, no width) directly,
    // the rest through elog_convert with their flags and width. A %s (kText) is first checked
    // against the room its record's copy leaves. A number's write before a last op of at most
    // 4 bytes (`endWord`) is its "then end" kind (kHex + kThenEndWrites, ...), which ends the
    // line without looking at that op.
    // kWideUnsigned: a %lu or %zu of 64 bits (x86-64; never on the controller), written as a
    // 32-bit value when it is one, as the counts the plug-in logs with them always are.
    enum Write : uint8_t { kEnd, kHex, kUpperHex, kUnsigned, kSigned, kText, kOther,
                           kHexThenEnd, kUpperHexThenEnd, kUnsignedThenEnd, kSignedThenEnd, kWideUnsigned };
    static constexpr uint8_t kThenEndWrites = kHexThenEnd - kHex;
    // In an op's flags, beside ElogFormatPlan's: the same for a text's or another write.
    static constexpr uint8_t kThenEnd = 0x80;
    struct Op {
        uint8_t textAt;   // the literal text before the conversion, in `text`
        uint8_t textLen;
        uint8_t write;    // Write; kEnd for the last op, which has no conversion
        char conv;
        uint8_t flags;    // ElogFormatPlan's flags of the conversion
        uint8_t width;
        uint8_t argAt;    // the argument's offset from the record's start
        uint8_t argKind;  // elog_detail::ArgKind
    };
    // The line's quick check, in three words: the site, and what the record head's first two
    // words hold of the key (its upper half, as `quickKey`'s lower) while the head holds the
    // text of `second`. Anything else (a site met anew, a new second, a site without the time
    // or whose lines are the general path's) has quickKey's bit 16 set, so it fails the check.
    const elog_detail::Site* site = nullptr;
    uint32_t quickKey = 0x10000;
    uint32_t quickShape = 0;
    int64_t second = 0;    // whose text the head holds (time: set once the head has one)
    uint32_t key = 0;    // level and fields, as the record head's first word has them
    uint32_t shape = 0;  // the record head's second word: kind, count and kinds of the arguments
    bool ready = false;  // the ops below make the site's lines
    bool time = false;   // the fields show the time: the head ends with the second's text
    bool texts = false;  // a %s: the line's length depends on the record
    bool haveSecond = false;
    uint8_t leadLen = 0;
    uint8_t headLen = 0;
    uint8_t firstLen = 0;  // the head, the microseconds' room and op 0's text
    uint8_t ops = 0;
    uint16_t longest = 0;  // the longest line the ops make, the %s texts aside
    uint8_t endLen = 0;    // with a "then end" write: the last op's text, and its bytes
    uint32_t endWord = 0;
    Op op[kOpsMax];
    alignas(4) char text[kTextMax];  // aligned, as each op's text in it: read a word at a time
};
// Sites by their address, each in one of kProbes slots from its hash, so that the two dozen
// sites a poll meets keep their lines made. When all of a site's slots are taken, one of them
// (in turn) is made for it.
struct ElogSiteCache {
    static constexpr size_t kSites = 128;  // the plug-in has about 110 sites, a poll meets ~30
    static constexpr size_t kProbes = 4;
    ElogSiteLine sites[kSites];
    unsigned turn = 0;
};
// elog_line_record's bytes, made with the cache for a typed record with the plain fields.
// `nul`, when given, is set when the line may hold a NUL byte (a %c of 0, a conversion of the
// C library's) and left as it was otherwise.
size_t elog_line_record_cached(const char* record, char* line, const ElogTime& t,
                               ElogSiteCache* sites, ElogTimeCache* time, bool* nul = nullptr);
// A warn line of the tag "elog" with `message` (n bytes), at time t.
size_t elog_line_notice(char* line, const char* message, size_t n, const ElogTime& t,
                        ElogTimeCache* time);
