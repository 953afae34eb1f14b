// File sink: one log file shared by every process that uses the plug-in, guarded by a
// System V semaphore, size-limited and rotated to ".0" ... ".N-1".
#pragma once

#include <cstddef>

#include "elog.h"

ElogErrCode elog_file_init(void);
void elog_file_config(const char* path, size_t max_size, int max_rotate);
// Writes whole lines (one, or a batch of several). The size check comes before each line
// would have been written alone, so a file passes its limit by at most one line.
void elog_file_write(const char* log, size_t size);
void elog_file_deinit(void);
// The sink's process-local lock, held across fork so that the child's copy is free.
void elog_file_lock_local(void);
void elog_file_unlock_local(void);

// Lock port of the sink.
ElogErrCode elog_file_port_init(void);
void elog_file_port_lock(void);
void elog_file_port_unlock(void);
void elog_file_port_deinit(void);
// Like elog_file_port_lock, but false once elog_file_port_give_up has been called while it
// waited: the process is ending and no longer waits for another process's lock.
bool elog_file_port_lock_unless_given_up(void);
void elog_file_port_give_up(void);
