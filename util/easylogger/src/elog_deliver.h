// Delivery of finished lines to the port's sinks (elog_sink.h), with the bounds that keep
// every caller free of what happens outside its process: a caller's line waits at most the
// output bound for each sink and the line bound in all. What a sink does not take in that
// time waits, in order, in a bounded buffer of its own (elog_backlog.h) for the drain thread;
// while anything is owed to a sink, later lines for it queue behind. What overflows that
// buffer is counted and said, on that sink, ahead of its first line after the gap: one count
// for each run of such lines, until the sink takes lines again.
#pragma once

#include <cstddef>

#include "util/easylogger/inc/elog_port.h"

// Reads the sinks and the bounds (elog_port_sinks, elog_port_waits) once; `wakeDrain` wakes
// the drain thread for a line handed over to it.
void elog_deliver_init(void (*wakeDrain)(void));
// Output is enabled (elog_start): from now on the sinks' notices are said, with the line
// formats set. A notice that arose earlier (a file that could not be opened at the set-up)
// waits for it.
void elog_deliver_start(void);
// Whether output is enabled: the start banner is in the buffer from then on.
bool elog_deliver_started(void);

// A line its caller writes itself: each sink takes it now or it is kept for the drain
// thread, within the bounds. A sink that only the drain thread writes (drainWrites) gets it
// through the drain thread when `drain` says one runs; its caller waits for that as it
// would have waited for the sink. True when something else was kept (the caller wakes the
// drain thread, or, without one, writes what is owed with elog_deliver_pump).
bool elog_deliver_now(const char* line, size_t n, bool drain);

// Whether some sink takes lines (none of its writes has found it taking nothing since it last
// owed nothing): the drain thread takes records from the buffer only then, so that the buffer
// fills (and drops, counted) while no output takes anything.
bool elog_deliver_taking(void);
// The drain thread's batch of whole lines; `first` is the time of its first line, `nul`
// whether a line may hold a NUL byte.
void elog_deliver_batch(const char* text, size_t n, const ElogTime& first, bool nul);

// Who writes: a caller (its thread is the host's) or the drain thread, which may be
// cancelled inside a cancellable sink's write (at unload, with an output that takes nothing).
enum class ElogWriter { kCaller, kDrain };
// Writes what the sinks owe, waiting for each at most the output bound; `buffer` (`room`
// bytes, at least one line) holds the copies. True when nothing is owed any more.
bool elog_deliver_pump(char* buffer, size_t room, ElogWriter who);
// The sinks' notices, said as warn lines of the tag "elog" on the sinks they name.
void elog_deliver_notices(ElogTimeCache* time, ElogWriter who);

void elog_deliver_flush(void);
void elog_deliver_before_fork(void);
void elog_deliver_after_fork_parent(void);
// The child's sinks owe nothing: what was owed is the parent's to write.
void elog_deliver_after_fork_child(void);
// After the drain thread has ended: what is still owed is counted as lost, the sinks stop.
void elog_deliver_stop(void);
