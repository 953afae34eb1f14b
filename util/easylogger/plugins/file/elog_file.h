// File sink: one log file shared by every process that uses the plug-in, guarded by a
// System V semaphore, size-limited and rotated to ".0" ... ".N-1".
#pragma once

#include <cstddef>

#include "elog.h"

ElogErrCode elog_file_init(void);
void elog_file_config(const char* path, size_t max_size, int max_rotate);
void elog_file_write(const char* log, size_t size);
void elog_file_deinit(void);

// Lock port of the sink.
ElogErrCode elog_file_port_init(void);
void elog_file_port_lock(void);
void elog_file_port_unlock(void);
void elog_file_port_deinit(void);
