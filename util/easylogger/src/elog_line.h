// Line assembly: the header and message of a line, made by the same code for a line written
// at once by its caller, for a record formatted later by the drain thread, and for the lines
// the logging says about itself, so that their bytes agree.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "elog.h"
#include "elog_port.h"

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
// A warn line of the tag "elog" with `message` (n bytes), at time t.
size_t elog_line_notice(char* line, const char* message, size_t n, const ElogTime& t,
                        ElogTimeCache* time);
