// A sink: one output of finished lines (the console, the log file). Each sink fills one of
// these tables; the port layer lists the plug-in's sinks (elog_port_sinks); the core, the
// drain thread, the fork handlers and the shutdown reach the outputs through the tables
// only, and know no sink by name.
//
// A sink owns its own locking and its own faults: it serialises its writers, waits for
// its output only as long as it is told, counts what it loses and says so in its notices.
#pragma once

#include <time.h>

#include <cstddef>

// Where a sink's notice goes: to the sink itself and/or to the other sinks (a log file
// whose lock another process holds cannot take the line that says so).
#define ELOG_NOTICE_SELF 1u
#define ELOG_NOTICE_OTHERS 2u

// A line the logging says about itself, made now: a warn line of the tag "elog" with
// `message` (n bytes), at most ELOG_LINE_BUF_SIZE bytes into `line`; its length.
typedef size_t (*ElogNoticeLine)(char* line, const char* message, size_t n);

// What the core knows of the bytes it hands to a sink's write.
#define ELOG_TEXT_NO_NUL 1u  // they hold no NUL byte (the drain's lines nearly always)

struct ElogSink {
    // How the lines of the logging itself name the output: "the file", "standard output".
    const char* what;
    // Takes whole lines (or the rest of a line it took in part), waiting for the output at
    // most until `until` (CLOCK_MONOTONIC). Returns how many bytes it is done with, written
    // or lost (a loss the sink counts and announces itself). Fewer than `size` when the
    // output did not take them in time: the caller keeps the rest, in order, for later.
    // `known` holds ELOG_TEXT_* flags: what the core knows of the bytes (nothing: 0).
    size_t (*write)(const char* text, size_t size, const struct timespec* until, unsigned known);
    // Whether the drain thread may be cancelled inside write (at unload, when the output has
    // taken nothing for a long time): where it can be, the sink holds no lock and keeps no
    // state that a write cut short would leave wrong, or undoes them itself.
    bool cancellable;
    // Whether a write may wait on the output without any bound (storage that stalls), which
    // no host thread may do: while a drain thread runs, only it writes the sink, and a
    // caller hands its line over and waits for it to be written as long as it would have
    // waited for the output itself.
    bool drainWrites;
    // A line the sink has to say about itself, made into `text` (at most `room` bytes,
    // without header or newline), with its targets in `to`; 0 when there is none. Called by
    // the drain thread after its writes.
    size_t (*notice)(char* text, size_t room, unsigned* to);
    // What the sink buffers itself, pushed out; null when it buffers nothing.
    void (*flush)(void);
    // Fork: before_fork takes the sink's process-local locks, the other two give them back
    // (and the child's copy starts clean). Null when the sink has none.
    void (*before_fork)(void);
    void (*after_fork_parent)(void);
    void (*after_fork_child)(void);
    // At a normal process end and at unload, after the drain thread has ended: closes what
    // the sink holds open. A later write opens it again. Null when there is nothing.
    void (*stop)(void);
    // Called once at the set-up with what makes the logging's own lines, for a sink that
    // writes a notice into its output itself, in the write that makes it true (so that the
    // notice cannot be lost while what it counts is said nowhere). Null when it writes none.
    void (*attach)(ElogNoticeLine noticeLine);
};

struct ElogSinkList {
    const ElogSink* const* sinks;
    size_t count;
};
