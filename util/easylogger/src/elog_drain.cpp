// The drain thread.
//
// Each round: first what the sinks owe (lines they did not take in time, and the lines
// callers handed over for the file), then the records of the buffer, made into lines and
// handed over in batches of at most 16 KiB (ELOG_ASYNC_BATCH_MAX), then the sinks' notices.
// Records are taken only while some sink takes lines: when none does (the file's lock held by
// another process and a console that nobody reads), the buffer fills and drops, counted and
// announced, as it always did.
//
// The thread's cancellation is disabled everywhere but inside the write of a cancellable
// sink (the console; the file's write(2)): that is where it may block without bound, and
// there it holds no lock and leaves nothing half done (or the sink undoes it). So the stop
// can join it, and the library is never unmapped under it.
#include "elog_drain.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "elog_clock_convert.h"
#include "elog_deliver.h"
#include "elog_line.h"
#include "elog_ring.h"
#include "elog_site_line.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_port.h"
#include "util/easylogger/inc/elog_port_signals.h"
#include "util/easylogger/inc/elog_record.h"

namespace {

constexpr size_t kBatchMax = ELOG_ASYNC_BATCH_MAX;
constexpr long kShortNapNs = 1000L * 1000;  // while lines come
constexpr long kLongNapNs = 10L * 1000 * 1000;
constexpr unsigned kShortNaps = 50;                     // 50 ms of short naps without a line
constexpr unsigned kNapsBeforeSleep = kShortNaps + 95;  // then about a second of long ones
constexpr long kStopWaitNs = 1000L * 1000 * 1000;  // at most 1 s to write what waits,
constexpr long kAbandonWaitNs = 200L * 1000 * 1000;  // then a wait for the end of a write

std::atomic<uint32_t> g_written{0};    // records ever handed to the sinks
std::atomic<uint32_t> g_announced{0};  // dropped lines whose announcement has been handed over
std::atomic<bool> g_started{false};    // a thread to join
std::atomic<bool> g_stop{false};
std::atomic<bool> g_abandon{false};
std::atomic<bool> g_exited{false};
std::atomic<int> g_waiters{0};
std::atomic<uint32_t> g_rounds{0};  // rounds of the drain thread ended, notices said in each

pthread_t g_thread;
// elog_flush and the stop wait here for the drain thread. Both are trivially destructible,
// so the drain thread may go on while the process exits. The condition variable waits on
// CLOCK_MONOTONIC (initDoneCond): a step of the wall clock during the stop must not lengthen
// the unload.
pthread_mutex_t g_doneMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_doneCond = PTHREAD_COND_INITIALIZER;

void initDoneCond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_doneCond, &attr);
    pthread_condattr_destroy(&attr);
}

// The target of the latest elog_flush: its records and drops, and the rounds ended when it
// came (it waits for two more). The batch that reaches it wakes the waiters; the end of every
// round wakes them in any case, so a target overwritten by another flush only delays a wake.
std::atomic<uint32_t> g_flushRecords{0};
std::atomic<uint32_t> g_flushDrops{0};
std::atomic<uint32_t> g_flushRounds{0};

bool atLeast(uint32_t count, uint32_t target) { return static_cast<int32_t>(count - target) >= 0; }

bool reached(uint32_t records, uint32_t drops) {
    return atLeast(g_written.load(std::memory_order_seq_cst), records) &&
           atLeast(g_announced.load(std::memory_order_seq_cst), drops);
}

// The mutex orders the counts raised before it with a waiter's look at them; the broadcast
// comes after it, so a woken waiter does not find the mutex still held.
void notifyWaiters() {
    pthread_mutex_lock(&g_doneMutex);
    pthread_mutex_unlock(&g_doneMutex);
    pthread_cond_broadcast(&g_doneCond);
}

// After a batch has raised the counts from `records` and `drops`: whether it is the batch
// that lets the latest flush return.
bool endsFlush(uint32_t records, uint32_t drops) {
    if (g_waiters.load(std::memory_order_seq_cst) == 0) return false;
    const uint32_t wantRecords = g_flushRecords.load(std::memory_order_seq_cst);
    const uint32_t wantDrops = g_flushDrops.load(std::memory_order_seq_cst);
    const bool before = atLeast(records, wantRecords) && atLeast(drops, wantDrops);
    return !before && reached(wantRecords, wantDrops) &&
           g_rounds.load(std::memory_order_seq_cst) - g_flushRounds.load(std::memory_order_seq_cst) >= 2;
}

// Lines of one or more records, handed to the sinks at once, at most kBatchMax bytes. Each
// line is made in place, after the batch's bytes (end()), and joins it when it fits; a line
// that does not fit starts the next batch.
class Batch {
public:
    char* end() { return bytes_ + len_; }
    bool fits(size_t n) const { return len_ + n <= kBatchMax; }

    // What the drain's loop keeps in its own variables while it makes lines at end(): the
    // length, and the records since; what is rare it puts here at once.
    char* bytes() { return bytes_; }
    size_t size() const { return len_; }
    void grew(size_t len, uint32_t records) {
        len_ = len;
        records_ += records;
    }
    void first(const ElogTime& t) { first_ = t; }
    // A drops record's announcement, counted by the loop as one of its records.
    void announced(uint32_t drops) {
        drops_ += drops;
        --records_;
    }
    // Set by the line makers when a line may hold a NUL byte.
    bool* nul() { return &nul_; }

    // The line of n bytes made at end() joins the batch; `nul`: it may hold a NUL byte.
    void take(size_t n, uint32_t records, uint32_t drops, const ElogTime& t, bool nul) {
        if (len_ == 0) first_ = t;
        len_ += n;
        records_ += records;
        drops_ += drops;
        nul_ |= nul;
    }

    void deliver() {
        if (len_ > 0) elog_deliver_batch(bytes_, len_, first_, nul_);
        if (records_ > 0 || drops_ > 0) {
            const uint32_t records = g_written.fetch_add(records_, std::memory_order_seq_cst);
            const uint32_t drops = g_announced.fetch_add(drops_, std::memory_order_seq_cst);
            if (endsFlush(records, drops)) notifyWaiters();
        }
        len_ = 0;
        records_ = 0;
        drops_ = 0;
        nul_ = false;
    }

    // Hands over the batch without the line of n bytes made at end(), which then starts the
    // next batch (which may hold a NUL byte when this one may: the line's own flag went here).
    void deliverBefore(size_t n) {
        const size_t at = len_;
        const bool nul = nul_;
        deliver();
        nul_ = nul;
        std::memmove(bytes_, bytes_ + at, n);
    }

    // The bytes as room for the copies of owed lines, between two batches.
    char* room() { return bytes_; }

private:
    // (the few words first: near the object's start, one instruction reaches them on ARM)
    size_t len_ = 0;
    uint32_t records_ = 0;
    uint32_t drops_ = 0;
    bool nul_ = false;
    ElogTime first_ = {0, 0};
    char bytes_[kBatchMax + ELOG_LINE_BUF_SIZE];  // a whole line's room after a full batch
};

struct Drain {
    // The records' counts become wall-clock times from a pair taken for every batch, so a
    // step of the wall clock shows from the next batch on.
    ElogClockConverter clock{elog_clock_choice()};
    ElogTimeCache time;
    ElogSiteCache sites;
    Batch batch;

    // A pair for the next lines; the producers learn its count (elog_ring_note_pair).
    void takePair() {
        clock.takePair();
        elog_ring_note_pair(clock.pair().count);
    }

    // The line of n bytes made at batch.end() joins the batch; false once a full batch
    // handed over found no sink taking lines.
    bool add(size_t n, uint32_t records, uint32_t drops, const ElogTime& t, bool nul = false) {
        bool taking = true;
        if (!batch.fits(n)) {
            batch.deliverBefore(n);
            takePair();
            taking = elog_deliver_taking();
        }
        batch.take(n, records, drops, t, nul);
        return taking;
    }

    // Formats and hands over the records stored so far, until no sink takes lines (the rest
    // stays in the buffer); false when there was none.
    bool once() {
        uint32_t tail = elog_ring_tail();
        const uint32_t head = elog_ring_head();
        if (tail == head) return false;
        // After the look at the head: every record of the round was stored before the pair's
        // count, and its time counts back from the pair.
        takePair();
        bool taking = true;
        while (taking && tail != head && !g_abandon.load(std::memory_order_relaxed)) taking = run(&tail, head);
        batch.deliver();
        return true;
    }

    // Lines of the records from *tail to head into the batch, until it is full and handed
    // over; whether a sink still takes lines then. The batch's length and the count of its
    // new records are the loop's own variables (and so in registers) until then.
    bool run(uint32_t* from, uint32_t head) {
        uint32_t tail = *from;
        size_t len = batch.size();
        uint32_t records = 0;
        bool taking = true;
        while (tail != head) {
            const char* record = elog_ring_at(tail);
            // A record starts at a word, so its first word is there even when it is only a
            // marker of 0: the rest of the ring is unused, the next record starts at 0.
            const uint32_t word0 = elog_detail::recordWord(record, 0);
            const uint32_t size = word0 & 0xFFFFu;
            if (size == 0) {
                tail = 0;
                continue;
            }
            const uint32_t word1 = elog_detail::recordWord(record, 1);
            const ElogTime t = clock.toWall(elog_detail::recordStamp(record));
            char* at = batch.bytes() + len;
            // The usual record, a typed one with the plain fields, by its site's made line.
            size_t n = (word1 & 0xFFu) == elog_detail::kTyped && !(word0 >> 24 & elog_detail::kWhereFields)
                           ? elog_site_line(record, word0, word1, at, t, &sites, &time, batch.nul())
                           : 0;
            uint32_t drops = 0;
            if (n == 0) {
                n = elog_line_record_cached(record, at, t, &sites, &time, batch.nul());
                if ((word1 & 0xFFu) == elog_detail::kDrops) drops = elog_detail::recordWord(record, 4);
            }
            tail += size;
            if (tail == kElogRingSize) tail = 0;
            // The line is in the batch now: the record's bytes may be reused. Handed back every
            // 16 records, before a batch is written and at the end: the tail shares a cache
            // line with no caller's stores, and is stored seldom for the callers that read it.
            if ((records & 15u) == 15u) elog_ring_release(tail);
            if (len + n > kBatchMax) {
                elog_ring_release(tail);
                // The batch without this line, which starts the next one.
                batch.grew(len, records);
                batch.deliverBefore(n);
                takePair();
                batch.grew(n, 1);
                batch.first(t);
                if (drops > 0) batch.announced(drops);
                taking = elog_deliver_taking();
                *from = tail;
                return taking;
            }
            if (len == 0) batch.first(t);
            if (drops > 0) batch.announced(drops);
            len += n;
            ++records;
        }
        elog_ring_release(tail);
        batch.grew(len, records);
        *from = tail;
        return taking;
    }

    // Drops with no line after them (the end of a burst), announced once the buffer is empty:
    // under the producers' lock, so that the run of drops ends here and the next line, stored
    // later, comes after its announcement.
    bool announceIdleDrops() {
        elog_ring_lock();
        const bool empty = elog_ring_head() == elog_ring_tail();
        const uint32_t dropped = empty ? elog_ring_take_unannounced() : 0;
        // (the clock only for an announcement: an idle round reads none)
        const ElogStamp stamp = dropped > 0 ? elog_ring_stamp(elog_clock_read()) : 0;
        elog_ring_unlock();
        if (dropped == 0) return false;
        takePair();
        const ElogTime t = clock.toWall(stamp);
        char message[64];
        const int m = std::snprintf(message, sizeof message, ELOG_DROP_FORMAT,
                                    static_cast<unsigned long>(dropped));
        add(elog_line_notice(batch.end(), message, m > 0 ? static_cast<size_t>(m) : 0, t, &time),
            0, dropped, t);
        batch.deliver();
        return true;
    }
};

// The drain thread's state, some 60 KB (the batch, the site lines): in static storage, not on
// the thread's stack, whose size is the host's to choose. One drain thread at a time has it;
// a forked child's thread makes it anew over the parent's copy.
alignas(Drain) unsigned char g_drainStorage[sizeof(Drain)];
static_assert(std::is_trivially_destructible<Drain>::value, "the state is never destroyed");

void* drainThread(void*) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    Drain& drain = *new (g_drainStorage) Drain;
    unsigned idle = 0;
    for (;;) {
        // Read first: from the stop on no record is stored, so the looks at the buffer after
        // it see every record there will be.
        const bool stopping = g_stop.load(std::memory_order_acquire);
        // Before the look at the buffer: a round that saw the start has seen the banner
        // stored before it, and only such a round may say the sinks' notices after it.
        const bool started = elog_deliver_started();
        if (g_abandon.load(std::memory_order_relaxed)) break;
        const bool clear = elog_deliver_pump(drain.batch.room(), kBatchMax, ElogWriter::kDrain);
        const bool worked = !g_abandon.load(std::memory_order_relaxed) && elog_deliver_taking() &&
                            (drain.once() || drain.announceIdleDrops());
        if (started) elog_deliver_notices(&drain.time, ElogWriter::kDrain);
        g_rounds.fetch_add(1, std::memory_order_seq_cst);
        if (g_waiters.load(std::memory_order_seq_cst) > 0) notifyWaiters();
        if (g_abandon.load(std::memory_order_relaxed)) break;
        if (worked) {
            idle = 0;
            continue;
        }
        if (stopping && clear) break;
        if (!clear || stopping) {
            // An output takes nothing: the pump has waited for it already; look again soon.
            elog_ring_nap(kShortNapNs);
            continue;
        }
        ++idle;
        if (idle > kNapsBeforeSleep) {
            elog_ring_sleep();
            idle = 0;
        } else {
            elog_ring_nap(idle <= kShortNaps ? kShortNapNs : kLongNapNs);
        }
    }
    g_exited.store(true, std::memory_order_seq_cst);
    notifyWaiters();
    return nullptr;
}

// Called with the producers' lock held. The thread starts with every signal blocked
// (elog_port_signals.h): none of the host's handlers runs on it, and no write of it signals the
// host.
bool startThread() {
    g_stop.store(false);
    g_abandon.store(false);
    g_exited.store(false);
    sigset_t mask;
    elog_port_block_signals(&mask);
    g_started.store(pthread_create(&g_thread, nullptr, drainThread, nullptr) == 0);
    elog_port_restore_signals(&mask);
    elog_ring_set_running(g_started.load());
    return g_started.load();
}

// Waits up to ns for the drain thread to end; whether it has.
bool waitExited(long ns) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ns / 1000000000L;
    until.tv_nsec += ns % 1000000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_nsec -= 1000000000L, ++until.tv_sec;
    pthread_mutex_lock(&g_doneMutex);
    while (!g_exited.load() && pthread_cond_timedwait(&g_doneCond, &g_doneMutex, &until) == 0) {
    }
    pthread_mutex_unlock(&g_doneMutex);
    return g_exited.load();
}

// Fork: the child gets the buffer as it was, but its lines are the parent's to write. It
// starts empty, and a drain thread of its own is started with its first line (a child that
// logs nothing, or execs, never starts a thread). No lock taken here is ever held across a
// wait for another process or for an output, nor across a write, so a fork never waits for
// them.
void beforeFork() {
    elog_port_output_lock();
    elog_ring_lock();
    elog_deliver_before_fork();
}

void afterForkParent() {
    elog_deliver_after_fork_parent();
    elog_ring_unlock();
    elog_port_output_unlock();
}

void afterForkChild() {
    g_written.store(elog_ring_pushed());
    g_announced.store(elog_ring_dropped());
    g_started.store(false);
    g_waiters.store(0);
    g_doneMutex = PTHREAD_MUTEX_INITIALIZER;
    initDoneCond();
    elog_ring_after_fork_child();
    elog_deliver_after_fork_child();
    elog_ring_unlock();
    elog_port_output_unlock();
}

}  // namespace

bool elog_drain_init(void) {
    if (!elog_ring_init()) return false;
    initDoneCond();
    pthread_atfork(beforeFork, afterForkParent, afterForkChild);
    elog_ring_lock();
    const bool started = startThread();
    elog_ring_unlock();
    return started;
}

void elog_drain_start_child(void) { startThread(); }

bool elog_drain_running(void) { return g_started.load(std::memory_order_relaxed); }

// Then one whole round more: what the sinks had to say when the call came has been said.
void elog_drain_flush(void) {
    if (!g_started.load()) return;
    elog_ring_lock();
    const uint32_t records = elog_ring_pushed();
    const uint32_t drops = elog_ring_dropped();
    elog_ring_unlock();
    const uint32_t rounds = g_rounds.load(std::memory_order_seq_cst);
    g_flushRecords.store(records, std::memory_order_seq_cst);
    g_flushDrops.store(drops, std::memory_order_seq_cst);
    g_flushRounds.store(rounds, std::memory_order_seq_cst);
    g_waiters.fetch_add(1, std::memory_order_seq_cst);
    auto done = [&] {
        return (reached(records, drops) &&
                g_rounds.load(std::memory_order_seq_cst) - rounds >= 2) ||
               g_exited.load(std::memory_order_seq_cst);
    };
    pthread_mutex_lock(&g_doneMutex);
    while (!done()) {
        elog_ring_wake();  // the thread may have gone to sleep between two rounds
        pthread_cond_wait(&g_doneCond, &g_doneMutex);
    }
    pthread_mutex_unlock(&g_doneMutex);
    g_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void elog_drain_stop(void) {
    if (!g_started.load()) return;
    elog_ring_lock();
    elog_ring_enable(false);
    elog_ring_unlock();
    g_stop.store(true, std::memory_order_release);
    elog_ring_wake();
    if (!waitExited(kStopWaitNs)) {
        // Still writing after a second (another process keeps the file lock, nobody reads
        // the console): leave the rest. A file write ends within its bound; a console write
        // may never end, so the thread is cancelled there.
        g_abandon.store(true);
        elog_ring_wake();
        if (!waitExited(kAbandonWaitNs)) pthread_cancel(g_thread);
    }
    pthread_join(g_thread, nullptr);
    g_exited.store(true, std::memory_order_seq_cst);  // also when it was cancelled
    notifyWaiters();
    g_started.store(false);
    elog_ring_lock();
    elog_ring_set_running(false);
    elog_ring_abandon();
    elog_ring_unlock();
}
