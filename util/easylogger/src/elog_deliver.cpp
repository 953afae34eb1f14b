// Delivery of finished lines to the sinks.
//
// Each sink has an Owed: the lines it did not take in time (or, for a sink that only the
// drain thread writes, the lines callers handed over), and the count of lines that did not
// even fit there. Its mutex is held only to look at it or to copy bytes in or out, never
// across a write (a caller waiting for its line to be written releases it in the wait), so
// the fork handlers may take it.
#include "elog_deliver.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "elog_backlog.h"
#include "elog_line.h"

namespace {

constexpr size_t kSinksMax = 4;
constexpr char kOverflowReason[] = "its buffer was full";
constexpr char kStoppedReason[] = "the logging stopped first";
// Of what an output owes, the drain thread's batches leave this much for the lines callers
// write themselves (errors, warnings, the banner), so that an output that takes nothing for
// long (a peer holding the file lock) loses info lines before those.
constexpr size_t kCallersReserve = ElogBacklog::kSize / 2;
// How long the drain thread waits for an output that no caller leaves to it (the console) in
// one try: it tries again after a nap anyway, and meanwhile a caller's line for the file,
// which only the drain thread writes, waits for it. The file's lock it waits for as long as
// a caller would (the output bound).
constexpr long kDrainOtherWaitNs = 10L * 1000 * 1000;

struct Owed {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t written;  // on CLOCK_MONOTONIC (initWritten); callers wait for their line
    ElogBacklog lines;
    unsigned long long pushed = 0;  // bytes ever kept in `lines`
    unsigned long long done = 0;    // bytes ever taken out of it, written or lost by the sink
    int waiters = 0;
    // A run of lines that did not fit: from the first of them until the sink takes lines
    // again, whatever fitted in between (a caller's line fits where the drain thread's batches
    // do not), one count, said by one line ahead of the first bytes kept after its first loss
    // (at noticeAt), or after the last bytes kept before it when none were kept after it.
    unsigned long lost = 0;
    ElogTime firstLost = {0, 0};
    const char* lostReason = kOverflowReason;
    bool noticeAhead = false;
    unsigned long long noticeAt = 0;
    char notice[ELOG_LINE_BUF_SIZE];  // the run's line, being written
    size_t noticeLen = 0;
    bool pumping = false;  // one writer of the owed lines at a time
    // A write did not take its lines in time (or a caller's line was not written in time):
    // the sink takes nothing for now, and later lines queue behind without waiting. Until it
    // owes nothing any more.
    bool stalled = false;
    // Owes nothing and is not stalled: what the drain thread looks at for every batch and
    // round, without the mutex (written under it, by refresh).
    std::atomic<bool> clean{true};
};

const ElogSink* g_sinks[kSinksMax];
size_t g_sinkCount = 0;
Owed g_owed[kSinksMax];
long g_outputWaitNs = 0;
long g_lineWaitNs = 0;
std::atomic<bool> g_started{false};
void (*g_wakeDrain)(void) = nullptr;
// The drain thread's room for what a sink owes, when it writes that before a batch.
char g_drainPumpRoom[4096];

void initWritten(Owed& o) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&o.written, &attr);
    pthread_condattr_destroy(&attr);
}

struct timespec after(long ns) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec += ns % 1000000000L;
    if (t.tv_nsec >= 1000000000L) t.tv_nsec -= 1000000000L, ++t.tv_sec;
    return t;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

unsigned long linesIn(const char* text, size_t n) {
    unsigned long count = 0;
    for (size_t i = 0; i < n; ++i) count += text[i] == '\n';
    return count ? count : 1;  // the rest of a line taken in part
}

// The sink's write; the drain thread may be cancelled inside it when the sink allows that
// (the only place where it can be: everywhere else its cancellation is disabled).
size_t write(size_t j, const char* text, size_t n, const struct timespec& until, ElogWriter who,
             unsigned known = 0) {
    const ElogSink& sink = *g_sinks[j];
    if (who != ElogWriter::kDrain || !sink.cancellable) return sink.write(text, n, &until, known);
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    const size_t done = sink.write(text, n, &until, known);
    pthread_setcancelstate(old, nullptr);
    return done;
}

// How long a try of `who` waits for sink j.
long waitNs(size_t j, ElogWriter who) {
    return who == ElogWriter::kDrain && !g_sinks[j]->drainWrites ? kDrainOtherWaitNs : g_outputWaitNs;
}

bool owes(const Owed& o) { return !o.lines.empty() || o.lost > 0 || o.noticeLen > 0; }

// Called with o.mutex held, after any change of what the sink owes or of its stall.
void refresh(Owed& o) { o.clean.store(!owes(o) && !o.stalled, std::memory_order_release); }

// Called with o.mutex held: the line that says how many lines did not fit, at the time of
// the first of them, so that it sits in time order between the lines around the gap.
size_t overflowLine(size_t j, const Owed& o, char* line) {
    char message[128];
    const int m = std::snprintf(message, sizeof message, ELOG_LOST_FORMAT, o.lost,
                                g_sinks[j]->what, o.lostReason);
    ElogTimeCache time;
    return elog_line_notice(line, message, m > 0 ? static_cast<size_t>(m) : 0, o.firstLost, &time);
}

size_t noticeNow(char* line, const char* message, size_t n) {
    ElogTimeCache time;
    return elog_line_notice(line, message, n, elog_port_now(), &time);
}

void countLost(Owed& o, unsigned long lines, const ElogTime* first, const char* reason) {
    if (o.lost == 0) {
        o.firstLost = first ? *first : elog_port_now();
        o.lostReason = reason;
    }
    o.lost += lines;
    refresh(o);
}

// Called with o.mutex held: keeps the bytes for the drain thread, behind what the sink owes
// already, leaving `reserve` bytes of room free; what does not fit is counted in the run of
// losses, which is said ahead of the first bytes that fit after its start. False when they
// did not fit.
bool keepLocked(Owed& o, const char* text, size_t n, const ElogTime* first, size_t reserve) {
    const size_t room = o.lines.room() > reserve ? o.lines.room() - reserve : 0;
    if (room < n) {
        countLost(o, linesIn(text, n), first, kOverflowReason);
        return false;
    }
    if (o.lost > 0 && !o.noticeAhead) {
        o.noticeAhead = true;
        o.noticeAt = o.pushed;
    }
    o.lines.push(text, n);
    o.pushed += n;
    refresh(o);
    return true;
}

void keep(size_t j, const char* text, size_t n, const ElogTime* first, size_t reserve) {
    Owed& o = g_owed[j];
    pthread_mutex_lock(&o.mutex);
    keepLocked(o, text, n, first, reserve);
    o.stalled = true;
    refresh(o);
    pthread_mutex_unlock(&o.mutex);
}

bool pump(size_t j, char* buffer, size_t room, ElogWriter who);

// To sink j: at once when it owes nothing, else behind what it owes. What the drain thread
// gives a sink that owes only the lines callers handed over is written after them, at once.
// True when something was kept. `known`: what the core knows of the bytes (elog_sink.h).
bool give(size_t j, const char* text, size_t n, const ElogTime* first, const struct timespec& until,
          ElogWriter who, size_t reserve = 0, unsigned known = 0) {
    Owed& o = g_owed[j];
    // The drain thread's batch to a sink that owes nothing: at once (a caller's line kept
    // meanwhile comes after it, as it would had the look been made under the mutex).
    if (who == ElogWriter::kDrain && o.clean.load(std::memory_order_acquire)) {
        const size_t done = write(j, text, n, until, who, known);
        if (done >= n) return false;
        keep(j, text + done, n - done, first, reserve);
        return true;
    }
    pthread_mutex_lock(&o.mutex);
    bool owing = owes(o);
    const bool stalled = o.stalled;
    pthread_mutex_unlock(&o.mutex);
    if (owing && !stalled && who == ElogWriter::kDrain)
        owing = !pump(j, g_drainPumpRoom, sizeof g_drainPumpRoom, who);
    const size_t done = owing ? 0 : write(j, text, n, until, who, known);
    if (done >= n) return false;
    keep(j, text + done, n - done, first, reserve);
    return true;
}

// A caller's line for a sink that only the drain thread writes: kept for it, and waited for
// until `until`, unless the sink is stalled (the line then queues behind at once). A line not
// written in time stalls the sink. The drain thread is woken.
void handOver(size_t j, const char* text, size_t n, const struct timespec& until) {
    Owed& o = g_owed[j];
    pthread_mutex_lock(&o.mutex);
    const bool wait = !o.stalled;
    const bool kept = keepLocked(o, text, n, nullptr, 0);
    const unsigned long long target = o.pushed;
    if (g_wakeDrain) g_wakeDrain();
    if (kept && wait) {
        ++o.waiters;
        while (o.done < target && pthread_cond_timedwait(&o.written, &o.mutex, &until) == 0) {
        }
        --o.waiters;
    }
    if (o.done < target) o.stalled = true;
    refresh(o);
    pthread_mutex_unlock(&o.mutex);
}

// Writes what sink j owes; true when it owes nothing any more.
bool pump(size_t j, char* buffer, size_t room, ElogWriter who) {
    Owed& o = g_owed[j];
    if (o.clean.load(std::memory_order_acquire)) return true;
    pthread_mutex_lock(&o.mutex);
    if (o.pumping) {
        pthread_mutex_unlock(&o.mutex);
        return false;
    }
    o.pumping = true;
    for (;;) {
        // The sink took what came before the run's place: the run has ended, its count is
        // whole.
        if (o.noticeLen == 0 && o.lost > 0 && (o.noticeAhead ? o.done == o.noticeAt : o.lines.empty())) {
            o.noticeLen = overflowLine(j, o, o.notice);
            o.lost = 0;
            o.noticeAhead = false;
        }
        const bool notice = o.noticeLen > 0;
        size_t n;
        if (notice) {
            n = o.noticeLen;  // room holds a line at least
            std::memcpy(buffer, o.notice, n);
        } else if (o.lines.empty()) {
            break;
        } else {
            const unsigned long long toNotice = o.noticeAhead ? o.noticeAt - o.done : room;
            n = o.lines.peek(buffer, toNotice < room ? static_cast<size_t>(toNotice) : room);
        }
        pthread_mutex_unlock(&o.mutex);
        const size_t done = write(j, buffer, n, after(waitNs(j, who)), who);
        pthread_mutex_lock(&o.mutex);
        if (notice) {
            std::memmove(o.notice, o.notice + done, n - done);
            o.noticeLen -= done;
        } else {
            o.lines.drop(done);
            o.done += done;
            if (o.waiters > 0) {
                // Woken without the mutex held, a waiter does not wait for it at once.
                pthread_mutex_unlock(&o.mutex);
                pthread_cond_broadcast(&o.written);
                pthread_mutex_lock(&o.mutex);
            }
        }
        if (done < n) {
            o.stalled = true;
            break;
        }
    }
    o.pumping = false;
    const bool clear = !owes(o);
    if (clear) o.stalled = false;
    refresh(o);
    pthread_mutex_unlock(&o.mutex);
    return clear;
}

}  // namespace

void elog_deliver_init(void (*wakeDrain)(void)) {
    g_wakeDrain = wakeDrain;
    const ElogSinkList& list = elog_port_sinks();
    g_sinkCount = list.count < kSinksMax ? list.count : kSinksMax;
    for (size_t j = 0; j < g_sinkCount; ++j) {
        g_sinks[j] = list.sinks[j];
        if (g_sinks[j]->attach) g_sinks[j]->attach(noticeNow);
    }
    for (Owed& o : g_owed) initWritten(o);
    const ElogPortWaits waits = elog_port_waits();
    g_outputWaitNs = waits.outputMs * 1000000L;
    g_lineWaitNs = waits.lineMs * 1000000L;
}

void elog_deliver_start(void) { g_started.store(true, std::memory_order_release); }

bool elog_deliver_started(void) { return g_started.load(std::memory_order_acquire); }

bool elog_deliver_now(const char* line, size_t n, bool drain) {
    const struct timespec lineUntil = after(g_lineWaitNs);
    bool kept = false;
    for (size_t j = 0; j < g_sinkCount; ++j) {
        struct timespec until = after(g_outputWaitNs);
        if (earlier(lineUntil, until)) until = lineUntil;
        if (drain && g_sinks[j]->drainWrites)
            handOver(j, line, n, until);
        else
            kept |= give(j, line, n, nullptr, until, ElogWriter::kCaller);
    }
    return kept;
}

bool elog_deliver_taking(void) {
    for (size_t j = 0; j < g_sinkCount; ++j) {
        Owed& o = g_owed[j];
        if (o.clean.load(std::memory_order_acquire)) return true;
        pthread_mutex_lock(&o.mutex);
        const bool stalled = o.stalled;
        pthread_mutex_unlock(&o.mutex);
        if (!stalled) return true;
    }
    return false;
}

void elog_deliver_batch(const char* text, size_t n, const ElogTime& first, bool nul) {
    const unsigned known = nul ? 0 : ELOG_TEXT_NO_NUL;
    for (size_t j = 0; j < g_sinkCount; ++j)
        give(j, text, n, &first, after(waitNs(j, ElogWriter::kDrain)), ElogWriter::kDrain, kCallersReserve,
             known);
}

bool elog_deliver_pump(char* buffer, size_t room, ElogWriter who) {
    bool clear = true;
    for (size_t j = 0; j < g_sinkCount; ++j) clear &= pump(j, buffer, room, who);
    return clear;
}

void elog_deliver_notices(ElogTimeCache* time, ElogWriter who) {
    if (!g_started.load(std::memory_order_acquire)) return;
    for (size_t j = 0; j < g_sinkCount; ++j) {
        if (!g_sinks[j]->notice) continue;
        char message[ELOG_LINE_BUF_SIZE];
        unsigned to = 0;
        size_t m;
        while ((m = g_sinks[j]->notice(message, sizeof message, &to)) > 0) {
            char line[ELOG_LINE_BUF_SIZE];
            const size_t n = elog_line_notice(line, message, m, elog_port_now(), time);
            for (size_t k = 0; k < g_sinkCount; ++k) {
                if (to & (k == j ? ELOG_NOTICE_SELF : ELOG_NOTICE_OTHERS))
                    give(k, line, n, nullptr, after(waitNs(k, who)), who);
            }
        }
    }
}

void elog_deliver_flush(void) {
    for (size_t j = 0; j < g_sinkCount; ++j)
        if (g_sinks[j]->flush) g_sinks[j]->flush();
}

void elog_deliver_before_fork(void) {
    for (size_t j = 0; j < g_sinkCount; ++j) {
        pthread_mutex_lock(&g_owed[j].mutex);
        if (g_sinks[j]->before_fork) g_sinks[j]->before_fork();
    }
}

void elog_deliver_after_fork_parent(void) {
    for (size_t j = g_sinkCount; j-- > 0;) {
        if (g_sinks[j]->after_fork_parent) g_sinks[j]->after_fork_parent();
        pthread_mutex_unlock(&g_owed[j].mutex);
    }
}

void elog_deliver_after_fork_child(void) {
    for (size_t j = g_sinkCount; j-- > 0;) {
        if (g_sinks[j]->after_fork_child) g_sinks[j]->after_fork_child();
        Owed& o = g_owed[j];
        o.lines.clear();
        o.pushed = o.done = 0;
        o.waiters = 0;
        initWritten(o);  // the parent's waiters are not in the child
        o.lost = 0;
        o.noticeAhead = false;
        o.noticeLen = 0;
        o.pumping = false;
        o.stalled = false;
        refresh(o);
        pthread_mutex_unlock(&o.mutex);
    }
}

namespace {

// At the end: a line of the logging's own to the sinks `to` names (as seen from sink j) that
// take it at once, and that the stopping thread may write (it is the host's: never a sink
// whose write may stall).
void sayAtTheEnd(size_t j, const char* line, size_t n, unsigned to) {
    const struct timespec now = after(0);
    for (size_t k = 0; k < g_sinkCount; ++k)
        if ((to & (k == j ? ELOG_NOTICE_SELF : ELOG_NOTICE_OTHERS)) && !g_sinks[k]->drainWrites)
            write(k, line, n, now, ElogWriter::kCaller);
}

}  // namespace

void elog_deliver_stop(void) {
    for (size_t j = 0; j < g_sinkCount; ++j) {
        Owed& o = g_owed[j];
        pthread_mutex_lock(&o.mutex);
        if (!o.lines.empty()) countLost(o, o.lines.lines(), nullptr, kStoppedReason);
        o.done = o.pushed;
        o.lines.clear();
        o.pumping = false;
        o.stalled = false;
        if (o.waiters > 0) pthread_cond_broadcast(&o.written);
        char line[ELOG_LINE_BUF_SIZE];
        const size_t m = o.lost > 0 ? overflowLine(j, o, line) : 0;
        o.lost = 0;
        o.noticeAhead = false;
        o.noticeLen = 0;
        refresh(o);
        pthread_mutex_unlock(&o.mutex);
        if (g_sinks[j]->stop) g_sinks[j]->stop();
        // What no write said: the lines the sink lost (counted by it, or owed to it at the stop).
        if (m > 0) sayAtTheEnd(j, line, m, ELOG_NOTICE_OTHERS);
        if (!g_started.load(std::memory_order_acquire) || !g_sinks[j]->notice) continue;
        char message[ELOG_LINE_BUF_SIZE];
        unsigned to = 0;
        size_t said;
        while ((said = g_sinks[j]->notice(message, sizeof message, &to)) > 0)
            sayAtTheEnd(j, line, noticeNow(line, message, said), to);
    }
}
