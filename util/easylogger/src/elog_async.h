// Asynchronous output of the logging core: a circular buffer that callers fill under the
// output lock and one detached thread that empties it to the port.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates the wake-up semaphore and starts the drain thread; false when the thread could not
// be started, in which case the core writes every level synchronously.
bool elog_async_init(void);

// The next three are called with the output lock held.
// True, and one more line counted as dropped, when the buffer has no room at all.
bool elog_async_drop_if_full(void);
// Stores as much of the line as fits; true when at least one byte was stored, so the caller
// wakes the drain thread (after releasing the lock).
bool elog_async_put(const char* line, size_t size);
// Lines dropped so far because the buffer was full.
uint32_t elog_async_dropped(void);

void elog_async_wake(void);
void elog_async_flush(void);
