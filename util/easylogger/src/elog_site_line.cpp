// The drain's made site lines (ElogSiteLine in elog_line.h, the per-line part in
// elog_site_line.h): a typed call site's line read once into pieces, whose lines are byte for
// byte what the general path (elog_line_record) makes of the same records.
#include <sys/types.h>

#include <cstring>

#include "elog_convert.h"
#include "elog_format.h"
#include "elog_line.h"
#include "elog_site_line.h"
#include "util/easylogger/inc/elog_digits.h"
#include "util/easylogger/inc/elog_record.h"

namespace {

using elog_detail::kArg32;
using elog_detail::kArg64;
using elog_detail::kArgText;
using elog_detail::RecordHead;
using elog_detail::Site;
using Op = ElogSiteLine::Op;

using elog_site_detail::kMicrosLen;
using elog_site_detail::kSecondLen;
using elog_site_detail::homeOf;
using elog_site_detail::kTypedArgsAt;
using elog_site_detail::low32;
static_assert(elog_detail::layoutOf(0, elog_detail::kTyped, 0, 0, 0, 0, 0).args == kTypedArgsAt,
              "a typed record with the plain fields: its arguments follow the site");
static_assert(kTypedArgsAt + elog_detail::kArgsMax * elog_detail::kTextArgSize <= 0xFF,
              "an op's argument is a byte's offset from the record's start");
constexpr size_t kTagMax = ElogSiteLine::kHeadMax - 4 - kSecondLen - 1;  // "I/", " [", ..., "."
constexpr size_t kTextRoom = ElogSiteLine::kTextMax - ElogSiteLine::kCopySlack;
static_assert(ElogSiteLine::kHeadMax + kMicrosLen + ElogSiteLine::kCopySlack <= ElogSiteLine::kTextMax,
              "a head at its longest leaves room for the microseconds and a text");
constexpr size_t kLeadMax = 4 + kTagMax;

unsigned lengthOf(uint8_t flags) { return flags >> ElogFormatPlan::kLengthShift & 3u; }

// The longest text a conversion makes, its width aside (a %s text is counted per line).
size_t longestOf(char conv, uint8_t flags) {
    const bool wide = lengthOf(flags) != 0 && sizeof(long) > 4;  // l and z: as wide as long
    switch (conv) {
        case 'd':
        case 'i':
            return wide ? 20 : 11;
        case 'u':
            return wide ? 20 : 10;
        case 'x':
        case 'X':
            return wide ? 16 : 8;
        case 'c':
            return 1;
        case 'p':
            return 2 + 2 * sizeof(uintptr_t);
        default:
            return 0;
    }
}

// Whether an argument of `kind` is what the conversion reads as printf would (the general
// path's rules: a text for %s, a number for the others, either for %p).
bool fits(char conv, unsigned kind) {
    if (conv == 's') return kind == kArgText;
    if (conv == 'p') return true;
    return kind != kArgText;
}

// How the op's conversion is written: directly when its value is the argument's low 32 bits
// (a value of 32 bits or less, or an int's conversion; long and size_t have 32 bits on the
// controller) and it has no width.
uint8_t writeOf(char conv, uint8_t flags, size_t width, unsigned kind) {
    if (conv == 's') return ElogSiteLine::kText;
    if (conv == 'u' && width == 0 && kind == kArg64 && lengthOf(flags) != 0 && sizeof(long) > 4)
        return ElogSiteLine::kWideUnsigned;
    if (width != 0 || kind == kArgText || (lengthOf(flags) != 0 && sizeof(long) > 4)) return ElogSiteLine::kOther;
    switch (conv) {
        case 'x':
            return ElogSiteLine::kHex;
        case 'X':
            return ElogSiteLine::kUpperHex;
        case 'u':
            return ElogSiteLine::kUnsigned;
        case 'd':
        case 'i':
            return ElogSiteLine::kSigned;
        default:
            return ElogSiteLine::kOther;
    }
}

// Reads the site's line into e; false when it cannot be made from pieces.
bool make(ElogSiteLine& e, const Site* site, uint8_t level, uint8_t fields, uint32_t shape) {
    e.ready = false;
    e.quickKey = 0x10000;
    e.haveSecond = false;
    const char* tag = site->tag ? site->tag : "";
    const unsigned count = shape >> 8 & 0xFFu;
    const unsigned kinds = shape >> 16;
    if (!site->format || std::strlen(tag) > kTagMax || level >= ELOG_LVL_TOTAL_NUM ||
        count > elog_detail::kArgsMax)
        return false;
    char piece[ELOG_LINE_BUF_SIZE];
    const size_t lead = elog_line_lead(piece, level, fields, tag);
    if (lead > kLeadMax) return false;
    std::memset(e.text, 0, sizeof e.text);
    std::memcpy(e.text, piece, lead);
    e.leadLen = static_cast<uint8_t>(lead);
    e.time = (fields & ELOG_FMT_TIME) != 0;
    e.headLen = static_cast<uint8_t>(lead + (e.time ? kSecondLen + 1 : 0));
    const size_t first = e.headLen + (e.time ? kMicrosLen : 0);  // op 0's text follows the room

    ElogFormatPlan plan;
    if (!elog_format_plan(site->format, &plan)) return false;
    const size_t trail = elog_line_trail(piece, fields);
    if (first + trail > kTextRoom) return false;
    std::memcpy(e.text + first, piece, trail);
    size_t len = first + trail;
    size_t longest = first + 1;  // and the newline
    size_t argAt = kTypedArgsAt, opAt = first, texts = 0;  // texts: of the ops before the last
    unsigned next = 0;
    e.ops = 0;
    e.texts = false;
    for (size_t i = 0; i < plan.count; ++i) {
        const ElogFormatPlan::Piece& p = plan.pieces[i];
        if (!(p.flags & ElogFormatPlan::kConversion)) {
            if (len + p.len > kTextRoom) return false;
            std::memcpy(e.text + len, plan.format + p.at, p.len);
            len += p.len;
            continue;
        }
        if (!(p.flags & ElogFormatPlan::kFast) || p.width > 0xFF || next >= count) return false;
        const unsigned kind = kinds >> (2 * next) & 3u;
        if (!fits(p.conv, kind)) return false;
        e.op[e.ops++] = Op{static_cast<uint8_t>(opAt), static_cast<uint8_t>(len - opAt),
                           writeOf(p.conv, p.flags, p.width, kind), p.conv, p.flags,
                           static_cast<uint8_t>(p.width), static_cast<uint8_t>(argAt),
                           static_cast<uint8_t>(kind)};
        const size_t most = longestOf(p.conv, p.flags);
        longest += most > p.width ? most : p.width;
        e.texts |= p.conv == 's';
        argAt += elog_detail::sizeOfKind(kind);
        ++next;
        texts += len - opAt;
        len = opAt = (len + 3) & ~size_t{3};  // each op's text starts at a word
    }
    if (next != count || len + 1 > kTextRoom) return false;
    e.text[len++] = '\n';
    e.op[e.ops++] = Op{static_cast<uint8_t>(opAt), static_cast<uint8_t>(len - opAt), ElogSiteLine::kEnd,
                       0, 0, 0, 0, 0};
    // A last text of a word at most (the newline, most often) ends the line right after the
    // conversion before it.
    if (e.ops >= 2 && len - opAt <= 4) {
        Op& last = e.op[e.ops - 2];
        if (last.write >= ElogSiteLine::kHex && last.write <= ElogSiteLine::kSigned)
            last.write = static_cast<uint8_t>(last.write + ElogSiteLine::kThenEndWrites);
        else
            last.flags |= ElogSiteLine::kThenEnd;
        std::memcpy(&e.endWord, e.text + opAt, sizeof e.endWord);
        e.endLen = static_cast<uint8_t>(len - opAt);
    }
    e.firstLen = static_cast<uint8_t>(e.op[0].textAt + e.op[0].textLen);
    longest += texts + (len - opAt) - 1;  // the newline is counted already
    if (longest + ElogSiteLine::kCopySlack > ELOG_LINE_BUF_SIZE) return false;
    e.longest = static_cast<uint16_t>(longest);
    e.ready = true;
    return true;
}

uint64_t argBits(const char* at, unsigned kind) {
    if (kind == kArg32) return low32(at);
    if (kind == kArg64) {
        uint64_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    uintptr_t p;
    std::memcpy(&p, at, sizeof p);
    return p;
}

elog_detail::TextRef textRef(const char* at) {
    elog_detail::TextRef ref;
    std::memcpy(&ref, at + sizeof(uintptr_t), sizeof ref);
    return ref;
}

}  // namespace

namespace elog_site_detail {
namespace {

// Whether e makes the record's line at second sec: made, its head holds the text of sec (put
// there now, when the time text has the usual form). Then its quick check holds for the
// site's records at sec.
bool prepare(ElogSiteLine& e, int64_t sec, ElogTimeCache* time) {
    if (!e.ready) return false;
    if (e.time && !(e.haveSecond && e.second == sec)) {
        const char* text = elog_port_second_text(sec, time);
        if (!text) return false;
        std::memcpy(e.text + e.leadLen, text, kSecondLen);
        e.text[e.leadLen + kSecondLen] = '.';
        e.haveSecond = true;
    }
    e.second = sec;
    e.quickKey = e.key >> 16;
    e.quickShape = e.shape;
    return true;
}

}  // namespace

// As putFast in elog_format.cpp makes it.
char* putOther(char* p, const Op& op, const char* record, const char* at, bool* nul) {
    elog_convert::Placed o{p};
    const elog_convert::Spec spec{op.width, (op.flags & ElogFormatPlan::kLeft) != 0,
                                  (op.flags & ElogFormatPlan::kZero) != 0};
    const unsigned length = lengthOf(op.flags);
    switch (op.conv) {
        case 'd':
        case 'i': {
            const uint64_t v = argBits(at, op.argKind);
            elog_convert::putSigned(o, spec,
                                    length == 0   ? static_cast<int>(v)
                                    : length == 1 ? static_cast<long>(v)
                                                  : static_cast<int64_t>(static_cast<ssize_t>(v)));
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uint64_t bits = argBits(at, op.argKind);
            const uint64_t v = length == 0 ? static_cast<unsigned>(bits) : static_cast<unsigned long>(bits);
            if (op.conv == 'u')
                elog_convert::putUnsigned(o, spec, v);
            else
                elog_convert::putHex(o, spec, "", 0, v, op.conv == 'X');
            break;
        }
        case 'c': {
            const char c = static_cast<char>(argBits(at, op.argKind));
            if (c == '\0' && nul) *nul = true;
            elog_convert::putChar(o, spec, c);
            break;
        }
        case 's': {
            const elog_detail::TextRef ref = textRef(at);
            elog_convert::putText(o, spec, record + ref.offset, ref.length);
            break;
        }
        default: {  // 'p'
            const uint64_t v = argBits(at, op.argKind);
            if (v == 0) return nullptr;
            elog_convert::putPointer(o, spec, static_cast<uintptr_t>(v));
            break;
        }
    }
    return o.at;
}

namespace {

// The site's line in the cache, made for it when it has none.
ElogSiteLine& find(ElogSiteCache* cache, const Site* site, uint32_t key, uint32_t shape) {
    const size_t home = homeOf(site);
    for (size_t i = 0; i < ElogSiteCache::kProbes; ++i) {
        ElogSiteLine& e = cache->sites[(home + i) % ElogSiteCache::kSites];
        if (e.site == site && e.key == key && e.shape == shape) {
            __atomic_store_n(&site->drainSlot, static_cast<uint8_t>((home + i) % ElogSiteCache::kSites + 1), __ATOMIC_RELAXED);
            return e;
        }
    }
    ElogSiteLine* slot = nullptr;
    for (size_t i = 0; i < ElogSiteCache::kProbes && !slot; ++i) {
        ElogSiteLine& e = cache->sites[(home + i) % ElogSiteCache::kSites];
        if (!e.site) slot = &e;
    }
    if (!slot) slot = &cache->sites[(home + cache->turn++ % ElogSiteCache::kProbes) % ElogSiteCache::kSites];
    slot->site = site;
    slot->key = key;
    slot->shape = shape;
    make(*slot, site, static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24), shape);
    __atomic_store_n(&site->drainSlot, static_cast<uint8_t>(slot - cache->sites + 1), __ATOMIC_RELAXED);
    return *slot;
}

}  // namespace

ElogSiteLine* ready(ElogSiteCache* cache, const Site* site, uint32_t word0, uint32_t word1, int64_t sec,
                    ElogTimeCache* time) {
    const uint32_t key = word0 & 0xFFFF0000u;
    ElogSiteLine* e = &hinted(cache, site);
    if (!(e->site == site && e->key == key && e->shape == word1)) e = &find(cache, site, key, word1);
    return prepare(*e, sec, time) ? e : nullptr;
}

}  // namespace elog_site_detail

size_t elog_line_record_cached(const char* record, char* line, const ElogTime& t,
                               ElogSiteCache* sites, ElogTimeCache* time, bool* nul) {
    uint32_t words[2];
    std::memcpy(words, record, sizeof words);
    const uint8_t fields = static_cast<uint8_t>(words[0] >> 24);
    if ((words[1] & 0xFFu) == elog_detail::kTyped && !(fields & elog_detail::kWhereFields) &&
        static_cast<uint32_t>(t.usec) <= 999999u) {
        const size_t n = elog_site_line(record, words[0], words[1], line, t, sites, time, nul);
        if (n > 0) return n;
    }
    const size_t n = elog_line_record(record, line, t, time);
    if (nul && std::memchr(line, '\0', n)) *nul = true;
    return n;
}
