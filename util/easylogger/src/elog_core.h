// What the drain thread needs from the logging core: the line of a record, made with the
// same header and message code as a line made at once, and the line that announces drops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "elog_port.h"

// Both write at most ELOG_LINE_BUF_SIZE bytes to line and return the length, newline
// included.
size_t elog_core_record_line(const char* record, char* line, ElogTimeCache* time);
size_t elog_core_drop_line(uint32_t dropped, char* line, ElogTimeCache* time);
