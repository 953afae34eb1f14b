// What the logging core needs from the platform: output of finished text, a process-local
// output lock and the time, process and thread texts of a line.
#pragma once

#include <cstddef>

#include "elog.h"

ElogErrCode elog_port_init(void);
void elog_port_output(const char* log, size_t size);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);
const char* elog_port_get_time(void);
const char* elog_port_get_p_info(void);
const char* elog_port_get_t_info(void);
