// Line assembly: the header and message of a line, made by the same code for a line written
// at once by its caller, for a record formatted later by the drain thread, and for the lines
// the logging says about itself, so that their bytes agree.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "elog.h"
#include "elog_format.h"
#include "elog_port.h"
#include "elog_record.h"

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
// What the drain thread keeps of the typed call sites it meets, for their lines with the
// plain fields (level text, tag, time): the header before and after the time text, made
// once for a site, level and fields, and the site's format read once. A site whose header
// or format does not fit is made by elog_line_record. A site is a static object of the
// deferred call: its address names it, with the same texts, while the drain thread runs.
struct ElogSiteLine {
    static constexpr size_t kLeadMax = 32;  // "I/" and a tag of up to 24 characters, " ["
    static constexpr size_t kTrailMax = 4;  // "] "
    const elog_detail::Site* site = nullptr;
    uint8_t level = 0;
    uint8_t fields = 0;
    bool made = false;     // the header below holds
    bool planned = false;  // and so does the plan
    uint8_t leadLen = 0;
    uint8_t trailLen = 0;
    char lead[kLeadMax];
    char trail[kTrailMax];
    ElogFormatPlan plan;
};
struct ElogSiteCache {
    static constexpr size_t kSites = 64;  // the plug-in has about 100 sites, few of them hot
    ElogSiteLine sites[kSites];
};
// elog_line_record's bytes, made with the cache for a typed record with the plain fields.
size_t elog_line_record_cached(const char* record, char* line, const ElogTime& t,
                               ElogSiteCache* sites, ElogTimeCache* time);
// A warn line of the tag "elog" with `message` (n bytes), at time t.
size_t elog_line_notice(char* line, const char* message, size_t n, const ElogTime& t,
                        ElogTimeCache* time);
