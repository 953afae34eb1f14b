// The drain's made site lines (ElogSiteLine in elog_line.h), the part of them that runs for
// every line: inline, so that the drain thread makes a line where it takes its record. What
// a site's first line, a new second or an unusual conversion needs is in elog_site_line.cpp.
//
// A line is made without a check of its room but at its %s texts: the site's longest line (its
// pieces, each conversion at its longest, its %s texts as long as the record's copies, added
// up as they come) leaves the 16 bytes that a piece's copy may write beyond its end, so
// nothing is cut and nothing is written past the line's 512 bytes.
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

// The site's line in the cache, made for it when it has none (elog_site_line.cpp).
ElogSiteLine& find(ElogSiteCache* cache, const elog_detail::Site* site, uint32_t key, uint32_t shape);
// Whether e makes the record's line at t: made, its head holds the text of t's second (put
// there now, when the time text has the usual form).
bool prepare(ElogSiteLine& e, const ElogTime& t, ElogTimeCache* time);
// A conversion with a width, of a wide value, a text, a char or a pointer, at p: its end, or
// null for a null %p (glibc's "(nil)"). `nul` is set for a %c of 0.
char* putOther(char* p, const ElogSiteLine::Op& op, const char* record, const char* at, bool* nul);

inline uint32_t low32(const char* at) {
    uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// n bytes from a word-aligned piece, a word when they fit one, else 16 at a time, the first
// 32 without a loop: a few moves each, where a call of memcpy costs more than the copy. Reads
// and writes up to 16 bytes beyond n.
inline void copyPiece(char* to, const char* from, size_t n) {
    constexpr size_t k = ElogSiteLine::kCopySlack;
    from = static_cast<const char*>(__builtin_assume_aligned(from, 4));
    if (n <= 4) {
        std::memcpy(to, from, 4);
        return;
    }
    std::memcpy(to, from, k);
    if (n <= k) return;
    std::memcpy(to + k, from + k, k);
    for (size_t i = 2 * k; i < n; i += k) std::memcpy(to + i, from + i, k);
}

inline size_t homeOf(const elog_detail::Site* site) {
    // Sites are static objects a few dozen bytes apart: spread them by a multiplication.
    const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(site) >> 3);
    static_assert(ElogSiteCache::kSites == 128, "the hash gives 7 bits");
    return bits * 2654435761u >> 25;
}

inline ElogSiteLine& lineOf(ElogSiteCache* cache, const elog_detail::Site* site, uint32_t key, uint32_t shape) {
    const unsigned hint = __atomic_load_n(&site->drainSlot, __ATOMIC_RELAXED);
    ElogSiteLine& e = cache->sites[(hint - 1u) % ElogSiteCache::kSites];
    if (e.site == site && e.key == key && e.shape == shape) return e;
    return find(cache, site, key, shape);
}

}  // namespace elog_site_detail

// The line of a typed record with the plain fields (`word0` and `word1` its head's first
// words) at t (microseconds from 0 to 999999) from its site's made line, at `line`; its
// length, or 0 when it is the general path's to make (elog_line_record). `nul` (may be null) is set when the line holds a NUL.
inline __attribute__((always_inline)) size_t elog_site_line(const char* record, uint32_t word0, uint32_t word1, char* line,
                             const ElogTime& t, ElogSiteCache* cache, ElogTimeCache* time, bool* nul) {
    using namespace elog_site_detail;
    const elog_detail::Site* site;
    std::memcpy(&site, record + sizeof(elog_detail::RecordHead), sizeof site);
    if (!site) return 0;
    ElogSiteLine& e = lineOf(cache, site, word0 & 0xFFFF0000u, word1);
    const char* args = record + kTypedArgsAt;
    if (!(e.quick && e.second == t.sec) && !prepare(e, t, time)) return 0;
    copyPiece(line, e.head, e.headLen);
    char* p = line + e.headLen;
    size_t longest = e.longest;
    if (e.time) {
        elog_port_micros(p, static_cast<uint32_t>(t.usec), time);
        p += kMicrosLen;
    }
    for (const ElogSiteLine::Op* op = e.op;; ++op) {
        copyPiece(p, e.text + op->textAt, op->textLen);
        p += op->textLen;
        const char* at = args + op->argAt;
        switch (op->write) {
            case ElogSiteLine::kEnd:
                return static_cast<size_t>(p - line);
            case ElogSiteLine::kHex:
            case ElogSiteLine::kUpperHex: {
                const uint32_t v = low32(at);
                const int n = elog_digits::hexLength(v);
                elog_digits::putHex(p, v, n,
                                    op->write == ElogSiteLine::kHex ? elog_digits::kLowerHex : elog_digits::kUpperHex);
                p += n;
                break;
            }
            case ElogSiteLine::kSigned:
            case ElogSiteLine::kUnsigned: {
                uint32_t v = low32(at);
                if (op->write == ElogSiteLine::kSigned && static_cast<int32_t>(v) < 0) {
                    *p++ = '-';
                    v = 0 - v;
                }
                const int n = elog_digits::decimalLength(v);
                elog_digits::putDecimal(p, v, n);
                p += n;
                break;
            }
            case ElogSiteLine::kText: {
                // A null text (glibc's "(null)") and a line its texts take too near the cut
                // are the general path's.
                elog_detail::TextRef ref;
                std::memcpy(&ref, at + sizeof(uintptr_t), sizeof ref);
                if (ref.length == elog_detail::kNullText) return 0;
                if (ref.length > op->width) longest += ref.length - op->width;
                if (longest + ElogSiteLine::kCopySlack > ELOG_LINE_BUF_SIZE) return 0;
                if (op->width == 0) {
                    std::memcpy(p, record + ref.offset, ref.length);
                    p += ref.length;
                } else if (!(p = putOther(p, *op, record, at, nul))) {
                    return 0;
                }
                break;
            }
            default:
                if (!(p = putOther(p, *op, record, at, nul))) return 0;
                break;
        }
        if (op->flags & ElogSiteLine::kThenEnd) {
            std::memcpy(p, e.text + op[1].textAt, 4);
            return static_cast<size_t>(p + op[1].textLen - line);
        }
    }
}
