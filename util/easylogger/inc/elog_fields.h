// Levels and the field flags of a line's format: shared by the interface (elog.h) and the
// record layout (elog_record.h), which names the fields a record must carry.
#pragma once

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
