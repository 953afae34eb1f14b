// The drain's site cache (elog_line_record_cached): a typed record's line made with the
// header and the format kept from the site's first line must be, byte for byte, the line the
// general path (elog_line_record) makes. Records are built here as the deferred call builds
// them, for every level and field set, tags around the cache's limit, formats of the fast
// path and of the C library, lines cut at 511 bytes, time texts of every length, sites that
// share a slot of the cache and fields that change under a site.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/easylogger/inc/elog_deferred.h"
#include "util/easylogger/inc/elog_record.h"
#include "util/easylogger/src/elog_line.h"

namespace {

using namespace elog_detail;

// A typed record of `site` at `level` with `fields`, laid out as outputDeferred lays it out.
template <size_t... I, typename... Args>
std::vector<char> typedRecord(uint8_t level, uint8_t fields, const Site* site,
                              std::index_sequence<I...>, Args... args) {
    const FormatScan scan = scanFormat(site->format);
    const long values[sizeof...(Args) + 1] = {precisionOf(args)..., 0};
    (void)scan;
    (void)values;  // a case without arguments reads neither
    const size_t bytes[sizeof...(Args) + 1] = {textBytes(args, copyLimit(scan, I, values))..., 0};
    size_t text = 0;
    for (size_t i = 0; i < sizeof...(Args); ++i) text += bytes[i];
    constexpr size_t argBytes = (0 + ... + sizeOfKind(kindOf<Args>()));
    const Layout l = layoutOf(fields, kTyped, 0, 0, 0, argBytes, text);
    std::vector<char> record(l.size);
    writeHead(record.data(), headWord0(static_cast<uint16_t>(l.size), level, fields),
              shapeOf<Args...>(), 0);
    std::memcpy(record.data() + l.call, &site, sizeof site);
    if (l.where) {
        const RecordWhere where{site->line, 0x1234, 42, 0, 0};
        std::memcpy(record.data() + l.where, &where, sizeof where);
    }
    ElogDeferred d{record.data(), record.data() + l.args, l.text, false};
    (putArg(d, args, bytes[I]), ...);
    (void)d;
    return record;
}

using RecordOf = std::function<std::vector<char>(uint8_t level, uint8_t fields)>;

struct Case {
    std::string what;
    RecordOf make;
};

template <typename... Args>
Case caseOf(const Site* site, Args... args) {
    return Case{std::string(site->tag) + " | " + site->format, [=](uint8_t level, uint8_t fields) {
                    return typedRecord(level, fields, site, std::index_sequence_for<Args...>{},
                                       args...);
                }};
}

// Each its own static site, as each call of the deferred macro has.
#define SITE(tag, format) (&[]() -> const Site& {                        \
    static const Site site = {tag, __FILE__, __func__, __LINE__, format}; \
    return site;                                                          \
}())

std::vector<Case> cases() {
    static const std::string long600(600, 'L'), text480(480, 'y'), text440(440, 'w');
    static const std::string literal500 = std::string(500, 'y') + " %d";
    static const std::string tag24(24, 't'), tag25(25, 't'), tag100(100, 't');
    static int local = 0;
    const char* nullText = nullptr;
    return {
        caseOf(SITE("can_tulk", "onRead")),
        caseOf(SITE("can_tulk", "Converted Parameter ID: 0x%x"), 0x300abu),
        caseOf(SITE("can_tulk", "stationAddr = %d %d %d"), INT32_MIN, -1, INT32_MAX),
        caseOf(SITE("can_tulk", "%02X %02X %02x"), 0u, 0xabu, 0x5u),
        caseOf(SITE("can_tulk", "Number of items with ID 0x%x: %zu"), 0x10000u, size_t{12345}),
        caseOf(SITE("can_tulk", "Channel pointer: %p"), static_cast<const void*>(&local)),
        caseOf(SITE("can_tulk", "%s, 点信息(UUID-%s,名称-%s)"), "写功能码", "ab", ""),
        caseOf(SITE("can_tulk", "%05d|%-5d|%5d|%-6s|%6s|%c%c|%3c|100%%"), -42, -42, 42, "ab", "cd",
               'o', 'k', 'x'),
        caseOf(SITE("can_tulk", "%ld %lu %lx %zd"), -5L, 5UL, 0xffffffffUL, ssize_t{-3}),
        caseOf(SITE("can_tulk", "%.3s|%+d|% d|%#x|%*d"), "abcdef", 5, 5, 255u, 4, 9),
        caseOf(SITE("can_tulk", "%hd %hhu %lld %llu"), 70000, 300, -1LL, 18446744073709551615ULL),
        caseOf(SITE("can_tulk", "%f %e %g %10.3f"), 1.5, -0.25, 1e300, 3.14159),
        caseOf(SITE("can_tulk", "%s|%p|%5s|"), nullText, static_cast<const void*>(nullptr), nullText),
        caseOf(SITE("can_tulk", "%%%%|%%d|%%"), 0),
        // more pieces than a plan holds: the format is walked for every line
        caseOf(SITE("can_tulk", "%d %d %d %d %d %d %d %d"), 1, 2, 3, 4, 5, 6, 7, 8),
        caseOf(SITE("can_tulk", "%c|%-3c|%3c|%c"), '\0', '\0', '\0', 'z'),
        caseOf(SITE("can_tulk", "%08x|%-5u|%5d|%-9X|%3x"), 0xabcu, 7u, -12, 0xfeedu, 0x12345u),
        caseOf(SITE("can_tulk", "缓存条目中的缓存地址:0x%x,0x%x"), 0x10001u, 0xffffu),
        caseOf(SITE("can_tulk",
                    "最大寄存器地址:0x%x,最小寄存器数量:0x%x,寄存器个数:0x%x,数据长度:%d,合法的数据长度=%d"),
               0x3fu, 0x0u, 0x40u, 128, 128),
        // Each of the whole-word writes in the middle and ending the line.
        caseOf(SITE("can_tulk", "%u|%X|%x|%d|%X"), 1000u, 0xABCDEFu, 0u, -999, 0xFu),
        caseOf(SITE("can_tulk", "%x|%u"), 0xFFFFFFFFu, 999u),
        // %zu and %lu of 64 bits: as a 32-bit value when they are one, else the general way
        caseOf(SITE("can_tulk", "Items size: %zu"), size_t{0}),
        caseOf(SITE("can_tulk", "%zu|%lu|%zu|%lu"), size_t{1000}, 4294967295UL, static_cast<size_t>(-1),
               static_cast<unsigned long>(sizeof(long) > 4 ? 0x100000000ULL : 7ULL)),
        caseOf(SITE("can_tulk", "negative %d"), -7),
        caseOf(SITE("can_tulk", "%s|%d"), text440.c_str(), -1234567),
        caseOf(SITE("can_tulk", "%s"), long600.c_str()),
        caseOf(SITE("can_tulk", "%s%d"), text480.c_str(), 1234567),
        caseOf(SITE("can_tulk", literal500.c_str()), 1234567),
        caseOf(SITE("can_tulk", "")),
        // tags: padded, unpadded, the longest the cache keeps and longer ones
        caseOf(SITE("elog", "a notice %u"), 7u),
        caseOf(SITE("", "no tag %d"), 1),
        caseOf(SITE("tag_of_nine", "a longer tag %d"), 2),
        caseOf(SITE(tag24.c_str(), "tag of 24 %d"), 3),
        caseOf(SITE(tag25.c_str(), "tag of 25 %d"), 4),
        caseOf(SITE(tag100.c_str(), "%s"), long600.c_str()),
    };
}

// Times whose texts are whole, longer than 26 characters (cut), or empty (no local time).
const ElogTime kTimes[] = {{1714979289, 123456}, {1714979289, 42}, {1714979290, 999999},
                           {253402300800LL, 5}, {INT64_MAX, 0}};

class Lines {
public:
    Lines() : sites_(new ElogSiteCache) {}
    // Also: a line with a NUL byte is said to hold one (the console looks for it then only).
    void expectSame(const std::vector<char>& record, const ElogTime& t, const std::string& what) {
        char cached[ELOG_LINE_BUF_SIZE], general[ELOG_LINE_BUF_SIZE];
        bool nul = false;
        const size_t n = elog_line_record_cached(record.data(), cached, t, sites_.get(), &cachedTime_, &nul);
        const size_t m = elog_line_record(record.data(), general, t, &generalTime_);
        ASSERT_LE(n, sizeof cached);
        ASSERT_EQ(std::string(cached, n), std::string(general, m)) << what;
        ASSERT_TRUE(nul || !std::memchr(cached, '\0', n)) << what;
    }

private:
    std::unique_ptr<ElogSiteCache> sites_;  // some 45 KB
    ElogTimeCache cachedTime_, generalTime_;
};

TEST(LineCache, EveryLevelFieldSetAndFormatGivesTheGeneralPathsBytes) {
    const std::vector<Case> all = cases();
    Lines lines;
    // Each pass meets every site many times; from one line of a site to its next only the
    // level changes in the first pass, only the fields in the second, and nothing in the last.
    constexpr unsigned kPairs = (ELOG_FMT_ALL + 1) * ELOG_LVL_TOTAL_NUM;
    for (int pass = 0; pass < 3; ++pass) {
        for (unsigned k = 0; k < kPairs; ++k) {
            const unsigned fields = pass == 0 ? k / ELOG_LVL_TOTAL_NUM
                                    : pass == 1 ? k % (ELOG_FMT_ALL + 1)
                                                : k / (2 * ELOG_LVL_TOTAL_NUM);
            const unsigned level = pass == 0 ? k % ELOG_LVL_TOTAL_NUM
                                   : pass == 1 ? k / (ELOG_FMT_ALL + 1)
                                               : k / ((ELOG_FMT_ALL + 1) * 2) % ELOG_LVL_TOTAL_NUM;
            for (size_t i = 0; i < all.size(); ++i) {
                const std::vector<char> record =
                    all[i].make(static_cast<uint8_t>(level), static_cast<uint8_t>(fields));
                const ElogTime& t = kTimes[(k + i) % (sizeof kTimes / sizeof kTimes[0])];
                lines.expectSame(record, t,
                                 all[i].what + " fields " + std::to_string(fields) + " level " +
                                     std::to_string(level));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// More sites than the cache has slots, met again and again in an order that makes them
// take each other's slots, each with a tag of its own.
TEST(LineCache, SitesSharingASlotKeepTheirOwnHeaders) {
    constexpr size_t kSites = 3 * ElogSiteCache::kSites + 7;
    std::vector<std::string> tags;
    for (size_t i = 0; i < kSites; ++i) tags.push_back("t" + std::to_string(i));
    std::vector<Site> sites;
    for (size_t i = 0; i < kSites; ++i)
        sites.push_back(Site{tags[i].c_str(), __FILE__, __func__, static_cast<long>(i),
                             i % 2 ? "site %u of the table" : "%u"});
    Lines lines;
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t k = 0; k < kSites; ++k) {
            const size_t i = (k * 37 + static_cast<size_t>(pass) * 11) % kSites;
            const uint8_t fields = pass == 1 ? ELOG_FMT_LVL | ELOG_FMT_TAG : 0x07;
            const std::vector<char> record = typedRecord(ELOG_LVL_INFO, fields, &sites[i],
                                                         std::index_sequence_for<unsigned>{},
                                                         static_cast<unsigned>(i));
            lines.expectSame(record, kTimes[0], tags[i]);
            if (HasFatalFailure()) return;
        }
    }
}

// One site with texts, its lines within one second, each with texts of its own: short ones,
// ones that take the line to the cut, null ones (the C library's "(null)"), empty ones, and
// lengths around the copy's words and 16-byte moves.
TEST(LineCache, EachLineOfASiteWithTextsIsMadeForItsOwnTexts) {
    static const Site site = {"can_tulk", __FILE__, __func__, __LINE__, "%s|%5s|%d"};
    const std::string y480(480, 'y'), z300(300, 'z');
    const char* nullText = nullptr;
    const char* const texts[][2] = {{"ab", "cd"},       {y480.c_str(), "x"}, {"ab", y480.c_str()},
                                    {nullText, "x"},    {"", ""},            {z300.c_str(), z300.c_str()},
                                    {"abc", nullText},  {"ab", "cd"},        {"abcde", "0123456789abcdefg"},
                                    {"abcdefghijklmnopqrstuvw", "abcd"},      {"a", "0123456789abcdef"}};
    Lines lines;
    for (const uint8_t fields : {uint8_t{0x07}, uint8_t{ELOG_FMT_LVL | ELOG_FMT_TAG}}) {
        for (int round = 0; round < 2; ++round) {
            for (const auto& text : texts) {
                const std::vector<char> record =
                    typedRecord(ELOG_LVL_INFO, fields, &site, std::index_sequence_for<const char*, const char*, int>{},
                                text[0], text[1], 42);
                lines.expectSame(record, kTimes[round], std::string(text[0] ? text[0] : "(null)").substr(0, 8) +
                                                            " fields " + std::to_string(fields));
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
