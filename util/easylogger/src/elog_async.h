// Asynchronous output of the logging core: records in a circular buffer that callers fill
// under the producers' lock, and one drain thread that formats them and writes them in
// batches, without any lock of the callers'. The common typed call (elog_defer_begin and
// elog_defer_end, elog_deferred.h) is made here, beside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the drain thread (and sets up the fork handlers); false when the thread could not
// be started, in which case the core writes every level synchronously.
bool elog_async_init(void);
// Whether info lines go through the buffer (from elog_start while there is a drain thread).
void elog_async_enable(bool on);
// Writes what waits (at most about a second), then ends the drain thread. At a normal
// process end and when the library is unloaded.
void elog_async_stop(void);

// The producers' lock: callers store records one at a time under it. It is held for a few
// stores only, never across a system call, so a waiter spins briefly, then yields. The
// output lock is not needed for a record: errors and warnings, written under that lock,
// are not ordered with the info lines still waiting anyway.
void elog_async_lock(void);
void elog_async_unlock(void);

// The next four are called with the producers' lock held.
// Whether records can be stored: a child forked after the set-up starts its own drain
// thread here, on its first deferred line.
bool elog_async_ready(void);
// Room for a record of `size` bytes (a multiple of 4), or null when the buffer lacks it.
// After drops, the room also holds the announcement of them, ahead of the record.
char* elog_async_reserve(uint32_t size);
// Publishes the record reserved last; true when the caller must wake the drain thread
// (after releasing the lock): it sleeps, or it naps while the buffer fills up.
bool elog_async_commit(void);
// A line dropped whole because its record did not fit.
void elog_async_count_drop(void);

uint32_t elog_async_dropped(void);
void elog_async_wake(void);
void elog_async_flush(void);
