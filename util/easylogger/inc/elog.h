// The logging facility's core interface: line assembly with per-level formats, synchronous
// output for errors and warnings, and an asynchronous buffer of records drained by one
// background thread for the other levels (formatted there, see elog_deferred.h). The core knows nothing of files or locks between processes;
// the port layer hands finished text to standard output and to the file sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define ELOG_SW_VERSION "2.2.99"

#define ELOG_LVL_ASSERT 0
#define ELOG_LVL_ERROR 1
#define ELOG_LVL_WARN 2
#define ELOG_LVL_INFO 3
#define ELOG_LVL_DEBUG 4
#define ELOG_LVL_VERBOSE 5
#define ELOG_LVL_TOTAL_NUM 6

// Field flags of a level's line format.
#define ELOG_FMT_LVL 0x01u
#define ELOG_FMT_TAG 0x02u
#define ELOG_FMT_TIME 0x04u
#define ELOG_FMT_P_INFO 0x08u
#define ELOG_FMT_T_INFO 0x10u
#define ELOG_FMT_DIR 0x20u
#define ELOG_FMT_FUNC 0x40u
#define ELOG_FMT_LINE 0x80u
#define ELOG_FMT_ALL 0xFFu

// Kit configuration, fixed at build time.
#define ELOG_LINE_BUF_SIZE 512  // newline included
#define ELOG_NEWLINE_SIGN "\n"
#define ELOG_FILTER_TAG_MAX_LEN 8  // tags are padded to this width
#define ELOG_LINE_NUM_MAX_LEN 4
#define ELOG_ASYNC_OUTPUT_BUF_SIZE 51200
#define ELOG_ASYNC_LINE_OUTPUT_MAX 508  // kept for reference: lines now leave in batches
#define ELOG_ASYNC_BATCH_MAX 4096       // whole lines the drain thread outputs at once
// The line the drain thread writes, ahead of the next lines, when lines were dropped.
#define ELOG_DROP_TAG "elog"
#define ELOG_DROP_FORMAT "%lu log lines dropped: the buffer was full"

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
// lines dropped so far have been announced. The plug-in never calls it; hosts and tests use it before they read what was logged.
void elog_flush(void);
// Info, debug and verbose lines dropped so far because the asynchronous buffer was full.
uint32_t elog_get_dropped(void);

#include "elog_deferred.h"
