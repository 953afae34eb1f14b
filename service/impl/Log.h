// The plug-in's own log lines: tag "can_tulk", with the source file, function and line of
// the call (shown only at levels whose format asks for them).
#pragma once

#include "util/easylogger/inc/elog.h"

#define CAN_TULK_LOG_TAG "can_tulk"

// A line the level filter (CAN_TULK_LOG_LEVEL) leaves out costs one comparison: its arguments
// are not even computed, so they must never have effects the plug-in relies on.
#define CT_LOG_ENABLED(level) elog_lvl_enabled(level)
// Errors and warnings are written at once by the calling thread.
#define CT_LOG_AT(level, ...)                                                                  \
    do {                                                                                       \
        if (elog_lvl_enabled(level))                                                           \
            elog_output(level, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__);   \
    } while (0)
// Info lines are recorded with their arguments and formatted by the drain thread; the format
// is still checked against the arguments at compile time.
#define CT_LOG_DEFERRED(level, ...) ELOG_OUTPUT_DEFERRED(level, CAN_TULK_LOG_TAG, __VA_ARGS__)
#define CT_LOG_E(...) CT_LOG_AT(ELOG_LVL_ERROR, __VA_ARGS__)
#define CT_LOG_W(...) CT_LOG_AT(ELOG_LVL_WARN, __VA_ARGS__)
#define CT_LOG_I(...) CT_LOG_DEFERRED(ELOG_LVL_INFO, __VA_ARGS__)
// An info line of code that is made twice, with its lines and without (kLines, a template
// parameter, set from one look at the level): the copy without them has no trace of them, not
// even the level's test.
#define CT_LOG_I_IF(kLines, ...)                                                              \
    do {                                                                                       \
        if constexpr (kLines) CT_LOG_I(__VA_ARGS__);                                           \
    } while (0)
