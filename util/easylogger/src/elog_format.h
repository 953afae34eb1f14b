// Message formatting of the logging core: the printf conversions the plug-in's lines use,
// written straight into the line buffer, with the C library behind it for every other
// conversion. The bytes are the same as vsnprintf's; only the time differs, because a
// typical line ("Converted Parameter ID: 0x%x") spends more in vsnprintf's set-up than in
// its digits.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "util/easylogger/inc/elog_record.h"

// Formats like vsnprintf(out, room + 1, format, args) and returns the number of bytes
// written (at most room, no terminator counted); a longer message is cut at room bytes.
size_t elog_format(char* out, size_t room, const char* format, va_list args);

// The same for a deferred record: `count` arguments packed at `args`, of the kinds in
// `kinds` (elog_record.h); the copies of texts lie in `record`. A conversion the fast path
// does not handle is made by snprintf on its own, which gives the C library's bytes for it.
size_t elog_format_record(char* out, size_t room, const char* format, const char* args,
                          unsigned count, unsigned kinds, const char* record);

// A format read once: its literal texts ("%%" among them) and its conversions in order, so
// that a call site met again and again is not parsed for every line (the drain's made site
// lines, elog_line.h). Each piece points into the format, which a typed call site keeps for
// the life of the process.
struct ElogFormatPlan {
    struct Piece {
        uint16_t at;     // offset in the format: the text, or the conversion's '%'
        uint16_t len;    // bytes of the text, or of the conversion as written
        uint16_t width;  // a conversion's: its width, as parsed
        char conv;       // a conversion's character
        uint8_t flags;   // a literal text (0), or a conversion and what it asks (below)
    };
    static constexpr uint8_t kConversion = 1;
    static constexpr uint8_t kFast = 2;  // one the formatter makes itself (elog_format.cpp)
    static constexpr uint8_t kLeft = 4;  // '-'
    static constexpr uint8_t kZero = 8;  // '0' (not with '-')
    static constexpr unsigned kLengthShift = 4;  // bits 4 and 5: none, l, z, any other
    static constexpr uint8_t kLengthLong = 1;
    static constexpr uint8_t kLengthSize = 2;
    static constexpr size_t kPiecesMax = 2 * elog_detail::kArgsMax + 1;
    const char* format = nullptr;
    uint8_t count = 0;
    Piece pieces[kPiecesMax];
};

// Reads format into plan; false when it has more pieces than a plan holds or is too long
// for one.
bool elog_format_plan(const char* format, ElogFormatPlan* plan);
