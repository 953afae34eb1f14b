// The drain's made site lines (ElogSiteLine in elog_line.h), the part of them that runs for
// every line: inline, so that the drain thread makes a line where it takes its record. What
// a site's first line, a new second or an unusual conversion needs is in elog_site_line.cpp.
//
// A line is made without a check of its room but at its %s texts: the site's longest line (its
// pieces, each conversion at its longest, its %s texts as long as the record's copies, added
// up as they come) leaves the 16 bytes that a piece's copy may write beyond its end, so
// nothing is cut and nothing is written past the line's 512 bytes (the first piece's copy
// writes at least its first 64; a 32-bit number's digits go as whole words, eight bytes for a
// %x, four for a %d or %u below 1000, within the room counted for the conversion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elog_line.h"
#include "util/easylogger/inc/elog_digits.h"
#include "util/easylogger/inc/elog_record.h"

namespace elog_site_detail {

constexpr size_t kTypedArgsAt = sizeof(elog_detail::RecordHead) + sizeof(const elog_detail::Site*);
constexpr size_t kSecondLen = 19;  // "2024-05-06 07:08:09", then "."
constexpr size_t kMicrosLen = 6;

// The site's line in the cache, made for it when it has none, ready for a line at second
// `sec`: its head holds that second's text (put there now, when the time text has the usual
// form). Null when the record's line is the general path's (elog_site_line.cpp).
ElogSiteLine* ready(ElogSiteCache* cache, const elog_detail::Site* site, uint32_t word0, uint32_t word1,
                    int64_t sec, ElogTimeCache* time);
// A conversion with a width, of a wide value, a text, a char or a pointer, at p: its end, or
// null for a null %p (glibc's "(nil)"). `nul` is set for a %c of 0.
char* putOther(char* p, const ElogSiteLine::Op& op, const char* record, const char* at, bool* nul);

inline uint32_t low32(const char* at) {
    uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// n bytes from a word-aligned piece, a word when they fit one, else 16 at a time: a few moves
// each, where a call of memcpy costs more than the copy. Reads and writes up to 16 bytes
// beyond n.
inline void copyPiece(char* to, const char* from, size_t n) {
    constexpr size_t k = ElogSiteLine::kCopySlack;
    from = static_cast<const char*>(__builtin_assume_aligned(from, 4));
    if (n <= 4) {
        std::memcpy(to, from, 4);
        return;
    }
    const char* const end = from + n;
    do {
        std::memcpy(to, from, k);
        to += k;
        from += k;
    } while (from < end);
}

// A site's first piece (head, microseconds' room, op 0's text): at least the 32 bytes that
// nearly every head with the time fills, then 16 at a time.
constexpr size_t kFirstCopy = 64;
inline void copyFirst(char* to, const char* from, size_t n) {
    constexpr size_t k = ElogSiteLine::kCopySlack;
    from = static_cast<const char*>(__builtin_assume_aligned(from, 4));
    static_assert(kFirstCopy == 4 * k, "four moves");
    std::memcpy(to, from, k);
    std::memcpy(to + k, from + k, k);
    std::memcpy(to + 2 * k, from + 2 * k, k);
    std::memcpy(to + 3 * k, from + 3 * k, k);
    for (size_t i = kFirstCopy; i < n; i += k) std::memcpy(to + i, from + i, k);
}

// The n bytes of a record's copy of a text, read from it alone (its bytes may lie anywhere,
// the record's end right after them): 16, then 4 at a time, the last word ending with them.
inline void copyText(char* to, const char* from, size_t n) {
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
        return;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(to + i, from + i, 16);
    for (; i + 4 <= n; i += 4) std::memcpy(to + i, from + i, 4);
    if (i < n) std::memcpy(to + n - 4, from + n - 4, 4);
}

// The usual conversions, written as whole words (elog_digits.h): their end.
inline char* putHexOp(char* p, const char* at, const elog_digits::HexPairs& pairs) {
    return p + elog_digits::putHexWhole(p, low32(at), pairs);
}
inline char* putDecimalOp(char* p, uint32_t v) {
    if (v < elog_digits::Triples::kBelow) return p + elog_digits::putSmallDecimal(p, v);
    const int n = elog_digits::decimalLength(v);
    elog_digits::putDecimal(p, v, n);
    return p + n;
}
inline char* putSignedOp(char* p, const char* at) {
    uint32_t v = low32(at);
    if (static_cast<int32_t>(v) < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    return putDecimalOp(p, v);
}

inline size_t homeOf(const elog_detail::Site* site) {
    // Sites are static objects a few dozen bytes apart: spread them by a multiplication.
    const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(site) >> 3);
    static_assert(ElogSiteCache::kSites == 128, "the hash gives 7 bits");
    return bits * 2654435761u >> 25;
}

// The slot the site's hint names (it may hold another site's line).
inline ElogSiteLine& hinted(ElogSiteCache* cache, const elog_detail::Site* site) {
    const unsigned hint = __atomic_load_n(&site->drainSlot, __ATOMIC_RELAXED);
    return cache->sites[(hint - 1u) % ElogSiteCache::kSites];
}

// Whether e makes the record's line at second sec as it is: one compare of the words that
// differ.
inline bool quick(const ElogSiteLine& e, const elog_detail::Site* site, uint32_t word0, uint32_t word1, int64_t sec) {
    const uint64_t second = static_cast<uint64_t>(e.second ^ sec);
    const uintptr_t others =
        (reinterpret_cast<uintptr_t>(e.site) ^ reinterpret_cast<uintptr_t>(site)) | ((word0 >> 16) ^ e.quickKey) |
        (word1 ^ e.quickShape);
    if constexpr (sizeof(uintptr_t) == 8)
        return (others | second) == 0;  // (the second's word is a register's)
    else
        return (others | static_cast<uint32_t>(second) | static_cast<uint32_t>(second >> 32)) == 0;
}

}  // namespace elog_site_detail

// The line of a typed record with the plain fields (`word0` and `word1` its head's first
// words) at t (microseconds from 0 to 999999) from its site's made line, at `line`; its
// length, or 0 when it is the general path's to make (elog_line_record). `nul` (may be null) is set when the line holds a NUL.
inline __attribute__((always_inline)) size_t elog_site_line(const char* record, uint32_t word0, uint32_t word1, char* __restrict line,
                             const ElogTime& t, ElogSiteCache* cache, ElogTimeCache* time, bool* nul) {
    using namespace elog_site_detail;
    const elog_detail::Site* site;
    std::memcpy(&site, record + sizeof(elog_detail::RecordHead), sizeof site);
    if (!site) return 0;
    ElogSiteLine* found = &hinted(cache, site);
    if (!quick(*found, site, word0, word1, t.sec) && !(found = ready(cache, site, word0, word1, t.sec, time))) return 0;
    const ElogSiteLine& e = *found;
    copyFirst(line, e.text, e.firstLen);
    if (e.time) elog_digits::putMicros(line + e.headLen, static_cast<uint32_t>(t.usec));
    char* p = line + e.firstLen;
    size_t longest = e.longest;
    for (const ElogSiteLine::Op* op = e.op;;) {
        const char* at = record + op->argAt;
        switch (op->write) {
            case ElogSiteLine::kEnd:
                return static_cast<size_t>(p - line);
            // (a number's eight or four bytes lie within the room the line counts for it)
            case ElogSiteLine::kHex:
                p = putHexOp(p, at, elog_digits::kLowerHex);
                break;
            case ElogSiteLine::kUpperHex:
                p = putHexOp(p, at, elog_digits::kUpperHex);
                break;
            case ElogSiteLine::kUnsigned:
                p = putDecimalOp(p, low32(at));
                break;
            case ElogSiteLine::kSigned:
                p = putSignedOp(p, at);
                break;
            case ElogSiteLine::kHexThenEnd:
                p = putHexOp(p, at, elog_digits::kLowerHex);
                goto end;
            case ElogSiteLine::kUpperHexThenEnd:
                p = putHexOp(p, at, elog_digits::kUpperHex);
                goto end;
            case ElogSiteLine::kUnsignedThenEnd:
                p = putDecimalOp(p, low32(at));
                goto end;
            case ElogSiteLine::kSignedThenEnd:
                p = putSignedOp(p, at);
                goto end;
            case ElogSiteLine::kText: {
                // A null text (glibc's "(null)") and a line its texts take too near the cut
                // are the general path's.
                elog_detail::TextRef ref;
                std::memcpy(&ref, at + sizeof(uintptr_t), sizeof ref);
                if (ref.length == elog_detail::kNullText) return 0;
                if (ref.length > op->width) longest += ref.length - op->width;
                if (longest + ElogSiteLine::kCopySlack > ELOG_LINE_BUF_SIZE) return 0;
                if (op->width == 0) {
                    copyText(p, record + ref.offset, ref.length);
                    p += ref.length;
                } else if (!(p = putOther(p, *op, record, at, nul))) {
                    return 0;
                }
                if (op->flags & ElogSiteLine::kThenEnd) goto end;
                break;
            }
            case ElogSiteLine::kWideUnsigned:
                if constexpr (sizeof(long) > 4) {
                    uint64_t v;
                    std::memcpy(&v, at, sizeof v);
                    if (v >> 32 == 0)
                        p = putDecimalOp(p, static_cast<uint32_t>(v));
                    else
                        p = putOther(p, *op, record, at, nul);
                    if (op->flags & ElogSiteLine::kThenEnd) goto end;
                    break;
                } else {
                    __builtin_unreachable();
                }
            case ElogSiteLine::kOther:
                if (!(p = putOther(p, *op, record, at, nul))) return 0;
                if (op->flags & ElogSiteLine::kThenEnd) goto end;
                break;
            default:  // (make() writes no other: the switch's jump needs no bound)
                __builtin_unreachable();
        }
        ++op;
        copyPiece(p, e.text + op->textAt, op->textLen);
        p += op->textLen;
    }
end:
    std::memcpy(p, &e.endWord, 4);
    return static_cast<size_t>(p + e.endLen - line);
}
