// The port's choice of the time source of a line (elog_port_clock.h has the sources and the
// inline reads): once when logging is set up, from the kernel's clock source, the processor's
// features and, for the generic timer, a read tried in a child that a fault may end.
#pragma once

#include <time.h>

#include "util/easylogger/inc/elog_port_clock.h"

// What the set-up reads to choose, and what it hands the drain for the wall-clock time.
// Production uses the defaults; white-box tests point the clock source elsewhere (never at the
// machine's /sys), force the system clock, or give a wall clock of their own, before the
// choice is made.
struct ElogClockConfig {
    const char* clockSourcePath = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
    bool forceSystemClock = false;
    // CLOCK_REALTIME, read for every pair; a test's own can step it.
    void (*realtime)(struct timespec* now) = nullptr;  // null: clock_gettime(CLOCK_REALTIME)
};
ElogClockConfig& elog_clock_config();

// elog_clock_choose chooses the source from the configuration, reading the kernel's clock
// source and, for the generic timer, proving the count readable in a short-lived child; about
// 100 microseconds for a counter's first rate. elog_clock_use makes a choice the process's:
// the inline read (elog_clock_read) uses it from then on. Production calls elog_clock_setup once; tests
// may choose again while no other thread reads the clock.
ElogClockChoice elog_clock_choose(const ElogClockConfig& config);
void elog_clock_use(const ElogClockChoice& choice);
// elog_clock_choose(elog_clock_config()) and elog_clock_use, once per process; the source.
ElogClockSource elog_clock_setup(void);
const char* elog_clock_source_name(ElogClockSource source);

// The kernel's clock source named in the file at `path` is `name` (its first word).
bool elog_clock_kernel_source_is(const char* path, const char* name);
// Runs `read` in a child process made by a raw clone, which runs no fork handlers of the host,
// no signal handler of the host and nothing else but `read` and _exit: true when the child
// ended normally with read() true. A read that the kernel forbids kills only the child.
bool elog_clock_readable_in_child(bool (*read)(void));
#if defined(ELOG_CLOCK_HAS_COUNTER)
// The generic timer's count and frequency, read in such a child.
bool elog_clock_counter_readable(void);
#endif
