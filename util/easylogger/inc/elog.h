// The logging facility's core interface: line assembly with per-level formats, synchronous
// output for errors and warnings, and an asynchronous buffer of records drained by one
// background thread for the other levels (formatted there, see elog_deferred.h). The core
// knows nothing of files or locks between processes: it hands finished lines to the sinks
// that the port layer lists (elog_sink.h), the console and the log file.
//
// No caller is held long by anything outside its process: a line written at once waits at
// most 100 ms for each output (a console that takes nothing; for the log file, which only the
// drain thread writes, its write of the line, held by the file's lock or by storage that
// stalls) and 250 ms in all; what an output did not take in that time is the drain thread's,
// which writes it in order as soon as the output takes lines again.
//
// Logging from a signal handler is not supported: a handler that interrupts a thread while
// it holds the producers' lock or the output lock (neither is re-entrant) would wait for
// that same thread for ever, and the clock, the formatting and the writes are not
// async-signal-safe either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "elog_fields.h"

#define ELOG_SW_VERSION "2.2.99"

// Kit configuration, fixed at build time.
#define ELOG_LINE_BUF_SIZE 512  // newline included
#define ELOG_FILTER_TAG_MAX_LEN 8  // tags are padded to this width
#define ELOG_LINE_NUM_MAX_LEN 4
#define ELOG_ASYNC_OUTPUT_BUF_SIZE 51200
#define ELOG_ASYNC_LINE_OUTPUT_MAX 508  // kept for reference: lines now leave in batches
#define ELOG_ASYNC_BATCH_MAX 16384      // whole lines the drain thread outputs at once: the file
                                        // lock, size check and console poll a batch costs
                                        // are shared by some 230 lines
// The lines the logging says about itself: warn lines with this tag.
#define ELOG_NOTICE_TAG "elog"
// Written by the drain thread, ahead of the next lines, when lines were dropped.
#define ELOG_DROP_FORMAT "%lu log lines dropped: the buffer was full"
// Lines an output lost (a full disk, its own buffer full while it took nothing), said once
// it takes lines again: "%lu log lines not written to <the output>: <why>".
#define ELOG_LOST_FORMAT "%lu log lines not written to %s: %s"

typedef enum { ELOG_NO_ERR } ElogErrCode;

ElogErrCode elog_init(void);

// Level filter: a line whose level is above it is dropped before anything else is done.
// Every level passes until it is set.
void elog_set_filter_lvl(uint8_t level);
uint8_t elog_get_filter_lvl(void);
namespace elog_detail {
extern std::atomic<uint8_t> g_filterLevel;
}
// Whether a line of this level passes the level filter: one load and one comparison, so that
// a caller can ask before computing what only its log lines need.
inline bool elog_lvl_enabled(uint8_t level) {
    return level <= elog_detail::g_filterLevel.load(std::memory_order_relaxed);
}
void elog_start(void);
void elog_set_fmt(uint8_t level, size_t set);
void elog_output(uint8_t level, const char* tag, const char* file, const char* func,
                 const long line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// Blocks until every line put into the asynchronous buffer so far has been output, and the
// lines dropped so far have been announced (or, while an output takes nothing, handed to
// the drain thread for it). The plug-in never calls it; hosts and tests use it before they
// read what was logged.
void elog_flush(void);
// Info, debug and verbose lines dropped so far because the asynchronous buffer was full, or
// left in it when the drain thread had to be stopped with outputs that took nothing.
uint32_t elog_get_dropped(void);

#include "elog_deferred.h"
