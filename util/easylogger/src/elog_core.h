// What the drain thread needs from the logging core: the line of a record, made with the
// same header and message code as a line made at once, and the line that announces drops.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "elog.h"
#include "elog_port.h"

namespace elog_detail {
// The field flags of each level's lines (elog_set_fmt).
extern std::atomic<uint8_t> g_lineFormat[ELOG_LVL_TOTAL_NUM];
}  // namespace elog_detail

// Both write at most ELOG_LINE_BUF_SIZE bytes to line and return the length, newline
// included.
size_t elog_core_record_line(const char* record, char* line, ElogTimeCache* time);
size_t elog_core_drop_line(uint32_t dropped, char* line, ElogTimeCache* time);

// The deferred call for every case but the common one, which elog_defer_begin handles itself:
// levels written at once, fields that show process, thread or source position, no drain
// thread (a direct record, written by elog_core_defer_end_direct), output not yet enabled.
bool elog_core_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                           uint32_t shape, size_t argBytes, size_t textBytes);
void elog_core_defer_end_direct(ElogDeferred* d);
