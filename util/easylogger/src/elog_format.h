// Message formatting of the logging core: the printf conversions the plug-in's lines use,
// written straight into the line buffer, with the C library behind it for every other
// conversion. The bytes are the same as vsnprintf's; only the time differs, because a
// typical line ("Converted Parameter ID: 0x%x") spends more in vsnprintf's set-up than in
// its digits.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "elog_record.h"

// Formats like vsnprintf(out, room + 1, format, args) and returns the number of bytes
// written (at most room, no terminator counted); a longer message is cut at room bytes.
size_t elog_format(char* out, size_t room, const char* format, va_list args);

// The same for a deferred record: `count` arguments packed at `args`, of the kinds in
// `kinds` (elog_record.h); the copies of texts lie in `record`. A conversion the fast path
// does not handle is made by snprintf on its own, which gives the C library's bytes for it.
size_t elog_format_record(char* out, size_t room, const char* format, const char* args,
                          unsigned count, unsigned kinds, const char* record);
