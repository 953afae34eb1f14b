// The plug-in's own log lines: tag "can_tulk", with the source file, function and line of
// the call (shown only at levels whose format asks for them).
#pragma once

#include "elog.h"

#define CAN_TULK_LOG_TAG "can_tulk"

#define CT_LOG_E(...) \
    elog_output(ELOG_LVL_ERROR, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define CT_LOG_W(...) \
    elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define CT_LOG_I(...) \
    elog_output(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)
