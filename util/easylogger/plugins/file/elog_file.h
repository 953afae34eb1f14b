// File sink: one log file shared by every process that uses the plug-in, guarded by a
// System V semaphore, size-limited and rotated to ".0" ... ".N-1".
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>

#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_sink.h"

struct ElogFileSettings {
    const char* path;
    size_t maxSize;
    int maxRotate;
    int semKey;
    long lockWaitMs;        // how long a new configuration waits for the lock
    long lockHeldNoticeMs;  // the lock held by others this long is said on the other outputs
    ssize_t (*write)(int fd, const void* bytes, size_t n);  // null: elog_port_write
};

// Once per process: the semaphore, then the file.
ElogErrCode elog_file_init(const ElogFileSettings& settings);
void elog_file_config(const char* path, size_t max_size, int max_rotate);
// Writes whole lines (one, or a batch of several), waiting for the file's lock at most until
// `until` (CLOCK_MONOTONIC; null: without bound). Returns `size` when done with them
// (written, or lost and counted), 0 when the lock was not free in time. The size check comes
// before each line would have been written alone, so a file passes its limit by at most one
// line; a write that falls short is undone, so that every line in the file is whole.
size_t elog_file_write(const char* log, size_t size, const struct timespec* until);
void elog_file_deinit(void);

extern const ElogSink elog_file_sink;

// Lock port of the sink.
ElogErrCode elog_file_port_init(int key);
// The lock, waiting at most until `until` (null: without bound); false when it was not free
// in time. Without a semaphore (it could not be obtained) both lock and unlock do nothing.
bool elog_file_port_lock_until(const struct timespec* until);
void elog_file_port_lock(void);
void elog_file_port_unlock(void);
// Whether the lock is a semaphore shared with the other processes.
bool elog_file_port_shared(void);
void elog_file_port_deinit(void);
