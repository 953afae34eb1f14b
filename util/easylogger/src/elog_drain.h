// The drain thread: takes the records out of the asynchronous buffer (elog_ring.h), makes
// their lines (elog_line.h) and hands them in batches to the sinks (elog_deliver.h), writes
// what the sinks owe and says their notices. Also the fork handlers, the flush and the stop.
#pragma once

#include <cstdint>

// Starts the drain thread (and sets up the fork handlers); false when the thread could not
// be started, in which case the core writes every level synchronously.
bool elog_drain_init(void);
// A forked child's own drain thread, started with its first line that needs one (called
// with the producers' lock held).
void elog_drain_start_child(void);
// Whether a drain thread runs (called with the producers' lock held).
bool elog_drain_running(void);
// Blocks until the records stored so far have been handed to the sinks and the drops so far
// announced.
void elog_drain_flush(void);
// Writes what waits (at most about a second), then ends the drain thread: joined, also when
// an output takes nothing (the thread is cancelled inside that write, the only place where
// it can be). Records it could not write are counted as dropped. At a normal process end and
// when the library is unloaded; records are no longer stored from its start on.
void elog_drain_stop(void);
