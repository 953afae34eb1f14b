// Console sink: standard output, written with write(2) on descriptor 1. Not through the
// host's stdio stream: the drain thread may be cancelled inside this write (at unload, when
// nobody reads the console), and a stream's lock taken then would stay taken for the host.
// The descriptor is the host's: its flags are never changed; poll says when a pipe, socket
// or terminal takes bytes, and a caller waits for that only as long as it is told. A console
// that is not open (a daemon closed descriptor 1) or whose reader has gone (EPIPE; the signal
// is kept from the host, elog_port_signals.h) takes no lines: they are dropped, as a stream would.
#include "elog_console.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/easylogger/inc/elog_port_signals.h"

namespace {

// Milliseconds left until `until`, rounded up; -1 (no bound) for a null `until`.
int msLeft(const struct timespec* until) {
    if (!until) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (until->tv_sec - now.tv_sec) * 1000000000LL + (until->tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    const long long ms = (ns + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Whether descriptor 1 takes bytes before `until`. A reader that has gone (POLLHUP, POLLERR)
// and a descriptor that is not open (POLLNVAL) count as taking: the write then fails, and the
// bytes are dropped.
bool writable(const struct timespec* until) {
    for (;;) {
        struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        const int r = poll(&out, 1, msLeft(until));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the write report it
    }
}

// Writes bytes that the console shows, all of them, as long as the console takes them in
// time; how many were written. An error (the console closed, its reader gone) drops the rest,
// as the stream did.
size_t put(const char* bytes, size_t n, const struct timespec* until, bool* stopped) {
    size_t done = 0;
    while (done < n) {
        if (!writable(until)) {
            *stopped = true;
            return done;
        }
        const ssize_t w = elog_port_write(STDOUT_FILENO, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;  // EAGAIN: a host that made its console non-blocking; poll again
        } else {
            return n;
        }
    }
    return done;
}

// The console gets what printf("%.*s") would print of each line: the text up to a NUL byte,
// if it holds one (and then not its newline either). Only a %c of 0 (or a conversion of the
// C library's) can put one into a line, so the core says when there is none to look for.
size_t consoleWrite(const char* text, size_t size, const struct timespec* until, unsigned known) {
    const bool hasNul = !(known & ELOG_TEXT_NO_NUL) && std::memchr(text, '\0', size) != nullptr;
    if (!hasNul) {
        bool stopped = false;
        return put(text, size, until, &stopped);
    }
    size_t at = 0;
    while (at < size) {
        size_t end = size;
        const void* nl = std::memchr(text + at, '\n', size - at);
        if (nl) end = static_cast<size_t>(static_cast<const char*>(nl) - text) + 1;
        const size_t shown = strnlen(text + at, end - at);
        bool stopped = false;
        const size_t done = put(text + at, shown, until, &stopped);
        if (stopped) return at + done;
        at = end;
    }
    return size;
}

}  // namespace

const ElogSink elog_console_sink = {
    "standard output",
    consoleWrite,
    true,     // no lock, no state: a write cut short loses at most the rest of its bytes
    false,    // a caller's write waits only as long as poll is told
    nullptr,  // it counts nothing it could lose
    nullptr,  // unbuffered
    nullptr, nullptr, nullptr,
    nullptr,
    nullptr,  // writes no notice of its own
};
