// What the logging core needs from the platform: the sinks that take finished lines, a
// process-local output lock and the time, process and thread texts of a line.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elog.h"
#include "elog_digits.h"
#include "elog_sink.h"

ElogErrCode elog_port_init(void);
// The plug-in's outputs, in the order each line is written to them: standard output, then
// the log file.
const ElogSinkList& elog_port_sinks(void);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);
// How long a caller's line waits for one output (the file's lock, a console that takes
// nothing) and for all of them, before the drain thread takes over what is left; read once
// when logging is set up.
struct ElogPortWaits {
    long outputMs;
    long lineMs;
};
ElogPortWaits elog_port_waits(void);
// The texts of a line made now by the calling thread; call with the output lock held (they
// share one static buffer each).
const char* elog_port_get_time(void);
const char* elog_port_get_p_info(void);
const char* elog_port_get_t_info(void);

// The same texts from values captured at the call, for a line formatted later by another
// thread. Each formatting thread keeps its own cache: the date and time of a second change
// once a second while lines come many times a second.
struct ElogTimeCache {
    int64_t second = 0;
    bool valid = false;
    bool localOk = false;
    size_t secondLen = 0;
    struct tm local = {};
    char text[27] = {};  // "2024-05-06 07:08:09.123456"
    size_t textLen = 0;  // of the text last returned
};
// The time of a line: the one place where the logging reads the clock for it (a vDSO call
// where the kernel offers one). Inline: every deferred line reads it.
inline ElogTime elog_port_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ElogTime{static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000)};
}
// "2024-05-06 07:08:09.123456" for t, in local time; empty text when the local time cannot be
// computed. Valid until the next call with the same cache.
const char* elog_port_time_text(const ElogTime& t, ElogTimeCache* cache);
// The part of that text that changes once a second, "2024-05-06 07:08:09" (19 characters, no
// NUL after them) for `second`, in the same cache; null when the text is not of that form (no
// local time, a year beyond 9999), whose lines need elog_port_time_text. The microseconds
// follow as "." and six digits (elog_digits::putMicros). Valid until the cache's next call.
const char* elog_port_second_text(int64_t second, ElogTimeCache* cache);
// "pid:%04d" and "tid:%04ld", cut to 9 characters, into out (10 bytes).
void elog_port_process_text(long pid, char* out);
void elog_port_thread_text(long thread, char* out);
long elog_port_thread_id(void);
