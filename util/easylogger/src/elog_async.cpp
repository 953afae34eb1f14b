// The asynchronous buffer and its drain thread.
//
//   g_ring: 51200 bytes of records (elog_record.h), each a multiple of 4 bytes
//   +---------+======= records =======+--------------+
//   0       g_tail                  g_head         51200
//   (from g_tail to g_head, wrapping at the end; g_head == g_tail means empty, so the
//   buffer never fills up to the last byte; a record that does not fit before the end
//   starts at 0, with a size of 0 left where it would have begun)
//
// Producers are the logging threads, one at a time under the producers' lock; the only
// consumer is the drain thread, which takes no lock to read. g_head is
// published with release after a record is written and read with acquire by the drain
// thread; g_tail, the other way round, tells the producers which bytes they may reuse.
// Offsets are 32-bit: no 64-bit atomics on 32-bit ARM.
//
// Wake-ups: callers make no system call while the buffer has room. The drain thread naps
// (1 ms while lines come, 10 ms after 50 ms without any) and, after a second without a line,
// announces under the producers' lock that it sleeps; only then does the next line post its
// semaphore. A caller also posts once when the buffer passes three quarters while the drain
// thread naps, and elog_flush posts to have it look at once.
#include "elog_async.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "elog.h"
#include "elog_core.h"
#include "elog_file.h"
#include "elog_port.h"
#include "elog_record.h"

namespace {

constexpr uint32_t kRingSize = ELOG_ASYNC_OUTPUT_BUF_SIZE;
constexpr uint32_t kHighWater = kRingSize / 4 * 3;
constexpr size_t kBatchMax = ELOG_ASYNC_BATCH_MAX;
constexpr long kShortNapNs = 1000L * 1000;   // while lines come
constexpr long kLongNapNs = 10L * 1000 * 1000;
constexpr unsigned kShortNaps = 50;          // 50 ms of short naps without a line
constexpr unsigned kNapsBeforeSleep = kShortNaps + 95;  // then about a second of long ones
constexpr long kStopWaitNs = 1000L * 1000 * 1000;       // at most 1 s to write what waits
static_assert(kRingSize % elog_detail::kRecordAlign == 0, "records keep their alignment");

alignas(elog_detail::kRecordAlign) char g_ring[kRingSize];
std::atomic<uint32_t> g_head{0};
std::atomic<uint32_t> g_tail{0};

std::atomic<bool> g_producerLocked{false};

// Guarded by the producers' lock.
uint32_t g_reserveFrom = 0;  // g_head when the reservation was made
uint32_t g_reserveAt = 0;    // where the record starts (0 when it wrapped)
uint32_t g_reserveNext = 0;  // g_head after it
uint32_t g_reserveUsed = 0;  // bytes in use once it is published
uint32_t g_pushed = 0;       // records ever stored
bool g_drainAsleep = false;
bool g_childNeedsDrain = false;
bool g_enabled = false;
// A deferred call may take the common path: enabled, a drain thread, none to start. Set
// under the producers' lock.
std::atomic<bool> g_deferReady{false};

std::atomic<uint32_t> g_written{0};  // records ever written by the drain thread
std::atomic<uint32_t> g_announced{0};  // dropped lines whose announcement has been written
std::atomic<uint32_t> g_dropped{0};
std::atomic<uint32_t> g_unannounced{0};  // dropped lines not yet announced
std::atomic<bool> g_napping{false};
std::atomic<bool> g_highWaterPosted{false};
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_abandon{false};
std::atomic<bool> g_exited{false};
std::atomic<int> g_waiters{0};

sem_t g_wake;
pthread_t g_thread;
// elog_flush and elog_async_stop wait here for the drain thread. Both are trivially
// destructible, so the drain thread may go on while the process exits.
pthread_mutex_t g_doneMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_doneCond = PTHREAD_COND_INITIALIZER;

bool reached(uint32_t records, uint32_t drops) {
    return static_cast<int32_t>(g_written.load(std::memory_order_seq_cst) - records) >= 0 &&
           static_cast<int32_t>(g_announced.load(std::memory_order_seq_cst) - drops) >= 0;
}

void notifyWaiters() {
    pthread_mutex_lock(&g_doneMutex);
    pthread_cond_broadcast(&g_doneCond);
    pthread_mutex_unlock(&g_doneMutex);
}

// Lines of one or more records, written in one output call of at most kBatchMax bytes.
class Batch {
public:
    bool fits(size_t n) const { return len_ + n <= kBatchMax; }
    void add(const char* line, size_t n, uint32_t records, uint32_t drops) {
        std::memcpy(bytes_ + len_, line, n);
        len_ += n;
        records_ += records;
        drops_ += drops;
    }

    void write() {
        if (len_ > 0) {
            // The console gets each line up to a NUL byte, if it holds one, as it always did.
            if (std::memchr(bytes_, '\0', len_) == nullptr)
                elog_port_output(bytes_, len_);
            else
                writeLineByLine();
        }
        if (records_ > 0 || drops_ > 0) {
            g_written.fetch_add(records_, std::memory_order_seq_cst);
            g_announced.fetch_add(drops_, std::memory_order_seq_cst);
            if (g_waiters.load(std::memory_order_seq_cst) > 0) notifyWaiters();
        }
        len_ = 0;
        records_ = 0;
        drops_ = 0;
    }

private:
    void writeLineByLine() {
        size_t at = 0;
        while (at < len_) {
            const void* nl = std::memchr(bytes_ + at, '\n', len_ - at);
            const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes_) + 1 : len_;
            elog_port_output(bytes_ + at, end - at);
            at = end;
        }
    }

    char bytes_[kBatchMax];
    size_t len_ = 0;
    uint32_t records_ = 0;
    uint32_t drops_ = 0;
};

struct Drain {
    Batch batch;
    char line[ELOG_LINE_BUF_SIZE];
    ElogTimeCache time;

    void add(size_t n, uint32_t records, uint32_t drops = 0) {
        if (!batch.fits(n)) batch.write();
        batch.add(line, n, records, drops);
    }
    void announce(uint32_t dropped) {
        if (dropped > 0) add(elog_core_drop_line(dropped, line, &time), 0, dropped);
    }

    // Formats and writes every record stored so far; false when there was none.
    bool once() {
        uint32_t tail = g_tail.load(std::memory_order_relaxed);
        const uint32_t head = g_head.load(std::memory_order_acquire);
        if (tail == head) return false;
        while (tail != head && !g_abandon.load(std::memory_order_relaxed)) {
            const char* record = g_ring + tail;
            uint16_t size;
            std::memcpy(&size, record, sizeof size);
            if (size == 0) {  // the rest of the ring is unused
                tail = 0;
                continue;
            }
            elog_detail::RecordHead head;
            std::memcpy(&head, record, sizeof head);
            const bool drops = head.kind == elog_detail::kDrops;
            const size_t n = drops ? 0 : elog_core_record_line(record, line, &time);
            tail += size;
            if (tail == kRingSize) tail = 0;
            // The record is in the batch now: its bytes may be reused.
            g_tail.store(tail, std::memory_order_release);
            if (drops)
                announce(head.usec);
            else
                add(n, 1);
        }
        if (g_abandon.load(std::memory_order_relaxed)) g_tail.store(head, std::memory_order_release);
        batch.write();
        return true;
    }
};

void nap(long ns) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += ns;
    while (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    g_napping.store(true, std::memory_order_relaxed);
    while (sem_clockwait(&g_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
    g_napping.store(false, std::memory_order_relaxed);
    g_highWaterPosted.store(false, std::memory_order_relaxed);
}

// Sleeps until a line, a flush or the stop posts: announced under the producers' lock, so
// that a line stored after the last look at the buffer sees the announcement and posts.
void sleepUntilPosted() {
    elog_async_lock();
    const bool empty = g_head.load(std::memory_order_relaxed) == g_tail.load(std::memory_order_relaxed) &&
                       !g_stop.load(std::memory_order_relaxed);
    g_drainAsleep = empty;
    elog_async_unlock();
    if (!empty) return;
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    elog_async_lock();
    g_drainAsleep = false;
    elog_async_unlock();
}

void* drainThread(void*) {
    Drain drain;
    unsigned idle = 0;
    for (;;) {
        if (drain.once()) {
            idle = 0;
            continue;
        }
        drain.announce(g_unannounced.exchange(0));
        drain.batch.write();
        if (g_abandon.load(std::memory_order_relaxed)) break;
        if (g_stop.load(std::memory_order_acquire)) {
            // The look at the buffer above may have come before the last lines were stored;
            // from the stop on, every line stored before it is seen.
            while (drain.once()) {
            }
            drain.announce(g_unannounced.exchange(0));
            drain.batch.write();
            break;
        }
        ++idle;
        if (idle > kNapsBeforeSleep) {
            sleepUntilPosted();
            idle = 0;
        } else {
            nap(idle <= kShortNaps ? kShortNapNs : kLongNapNs);
        }
    }
    g_exited.store(true, std::memory_order_seq_cst);
    notifyWaiters();
    return nullptr;
}

void refreshReady() {
    g_deferReady.store(g_enabled && g_running.load() && !g_childNeedsDrain, std::memory_order_relaxed);
}

bool startThread() {
    g_stop.store(false);
    g_abandon.store(false);
    g_exited.store(false);
    g_running.store(pthread_create(&g_thread, nullptr, drainThread, nullptr) == 0);
    return g_running.load();
}

// Fork: the child gets the buffer as it was, but its lines are the parent's to write. It
// starts empty, and a drain thread of its own is started with its first deferred line (a
// child that only logs errors, or execs, never starts a thread).
void beforeFork() {
    elog_port_output_lock();
    elog_async_lock();
    elog_file_lock_local();
}

void afterForkParent() {
    elog_file_unlock_local();
    elog_async_unlock();
    elog_port_output_unlock();
}

void afterForkChild() {
    const bool hadDrain = g_running.load();
    g_tail.store(g_head.load());
    g_written.store(g_pushed);
    g_announced.store(g_dropped.load());
    g_unannounced.store(0);
    g_drainAsleep = false;
    g_napping.store(false);
    g_highWaterPosted.store(false);
    g_running.store(false);
    g_waiters.store(0);
    sem_init(&g_wake, 0, 0);
    g_doneMutex = PTHREAD_MUTEX_INITIALIZER;
    g_doneCond = PTHREAD_COND_INITIALIZER;
    g_childNeedsDrain = hadDrain;
    g_deferReady.store(false);
    elog_file_unlock_local();
    elog_async_unlock();
    elog_port_output_unlock();
}

}  // namespace

bool elog_async_init(void) {
    if (sem_init(&g_wake, 0, 0) != 0) return false;
    pthread_atfork(beforeFork, afterForkParent, afterForkChild);
    return startThread();
}

void elog_async_stop(void) {
    if (!g_running.load()) return;
    g_stop.store(true, std::memory_order_release);
    sem_post(&g_wake);
    for (int round = 0; round < 2 && !g_exited.load(); ++round) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += kStopWaitNs / 1000000000L;
        pthread_mutex_lock(&g_doneMutex);
        while (!g_exited.load() && pthread_cond_timedwait(&g_doneCond, &g_doneMutex, &until) == 0) {
        }
        pthread_mutex_unlock(&g_doneMutex);
        if (g_exited.load()) break;
        // Still writing after a second (another process keeps the file lock, say): leave the
        // rest and let the drain thread end after its current write.
        g_abandon.store(true);
        elog_file_port_give_up();
        sem_post(&g_wake);
    }
    if (g_exited.load())
        pthread_join(g_thread, nullptr);
    else
        pthread_detach(g_thread);  // stuck in a console write: nothing else can be done
    g_running.store(false);
}

void elog_async_lock(void) {
    if (!g_producerLocked.exchange(true, std::memory_order_acquire)) return;
    for (unsigned spins = 0;; ++spins) {
        if (!g_producerLocked.load(std::memory_order_relaxed) &&
            !g_producerLocked.exchange(true, std::memory_order_acquire))
            return;
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
        } else if (spins < 128) {
            sched_yield();  // the holder was preempted
        } else {
            // A yield only lets threads of the same priority run: a real-time caller
            // spinning on one core would starve a lower-priority holder for ever. A short
            // sleep lets any holder finish.
            struct timespec pause = {0, 50L * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

void elog_async_unlock(void) { g_producerLocked.store(false, std::memory_order_release); }

namespace {

inline __attribute__((always_inline)) bool commitRecord() {
    if (g_reserveAt != g_reserveFrom) {
        const uint16_t unused = 0;
        std::memcpy(g_ring + g_reserveFrom, &unused, sizeof unused);
    }
    g_head.store(g_reserveNext, std::memory_order_release);
    ++g_pushed;
    if (g_drainAsleep) {
        g_drainAsleep = false;
        return true;
    }
    if (g_reserveUsed > kHighWater && g_napping.load(std::memory_order_relaxed) &&
        !g_highWaterPosted.load(std::memory_order_relaxed)) {
        g_highWaterPosted.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace

bool elog_async_commit(void) { return commitRecord(); }

void elog_async_enable(bool on) {
    elog_async_lock();
    g_enabled = on;
    refreshReady();
    elog_async_unlock();
}

bool elog_async_ready(void) {
    if (g_childNeedsDrain) {
        g_childNeedsDrain = false;
        startThread();
        refreshReady();
    }
    return g_running.load(std::memory_order_relaxed);
}

// The common deferred call: an info line whose fields show no process, thread or source
// position, with a drain thread running. Head, call site, then the arguments (elog_record.h).
bool elog_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                      uint32_t shape, size_t argBytes, size_t textBytes) {
    constexpr uint8_t kWhereFields =
        ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | ELOG_FMT_DIR | ELOG_FMT_FUNC | ELOG_FMT_LINE;
    constexpr size_t kTypedHead = sizeof(elog_detail::RecordHead) + sizeof site;
    if (level < ELOG_LVL_INFO || level >= ELOG_LVL_TOTAL_NUM)
        return elog_core_defer_begin(d, level, site, shape, argBytes, textBytes);
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const size_t size = elog_detail::alignRecord(kTypedHead + argBytes + textBytes);
    static_assert(kTypedHead + elog_detail::kArgsMax * (elog_detail::kTextArgSize + elog_detail::kTextMax + 1) <
                      0xFFFF,
                  "a record's size fits its 16 bits");
    if (fields & kWhereFields) return elog_core_defer_begin(d, level, site, shape, argBytes, textBytes);
    elog_async_lock();
    if (!g_deferReady.load(std::memory_order_relaxed)) {
        elog_async_unlock();
        return elog_core_defer_begin(d, level, site, shape, argBytes, textBytes);
    }
    char* record = elog_async_reserve(static_cast<uint32_t>(size));
    if (!record) {
        elog_async_count_drop();
        elog_async_unlock();
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t head[4] = {elog_detail::headWord0(static_cast<uint16_t>(size), level, fields),
                              shape, static_cast<uint32_t>(now.tv_nsec / 1000),
                              static_cast<uint32_t>(now.tv_sec)};
    static_assert(sizeof head == sizeof(elog_detail::RecordHead), "the head's four words");
    std::memcpy(record, head, sizeof head);
    std::memcpy(record + sizeof head, &site, sizeof site);
    d->record = record;
    d->arg = record + kTypedHead;
    d->textAt = kTypedHead + argBytes;
    d->direct = false;
    return true;
}

void elog_defer_end(ElogDeferred* d) {
    if (d->direct) {
        elog_core_defer_end_direct(d);
        return;
    }
    const bool wake = commitRecord();
    elog_async_unlock();
    if (wake) elog_async_wake();
}

namespace {

constexpr uint32_t kDropsSize = sizeof(elog_detail::RecordHead);
static_assert(kDropsSize % elog_detail::kRecordAlign == 0, "a drops record keeps the alignment");

// Writes the announcement of the lines dropped so far at `at`; the drain thread may have
// announced them meanwhile, and then it counts none.
void putDrops(char* at) {
    elog_detail::RecordHead h = {};
    h.size = kDropsSize;
    h.kind = elog_detail::kDrops;
    h.usec = g_unannounced.exchange(0);
    std::memcpy(at, &h, sizeof h);
}

inline __attribute__((always_inline)) char* reserveBlock(uint32_t size) {
    const uint32_t head = g_head.load(std::memory_order_relaxed);
    const uint32_t tail = g_tail.load(std::memory_order_acquire);
    uint32_t at = head;
    // (all in 32 bits without division: this runs for every line)
    if (head >= tail) {
        const uint32_t toEnd = kRingSize - head;
        if (size < toEnd || (size == toEnd && tail != 0))
            at = head;
        else if (size < tail)
            at = 0;
        else
            return nullptr;
    } else if (size >= tail - head) {
        return nullptr;
    }
    g_reserveFrom = head;
    g_reserveAt = at;
    g_reserveNext = at + size == kRingSize ? 0 : at + size;
    const uint32_t end = at + size;
    g_reserveUsed = end >= tail ? end - tail : end + kRingSize - tail;
    return g_ring + at;
}

}  // namespace

char* elog_async_reserve(uint32_t size) {
    if (g_unannounced.load(std::memory_order_relaxed) == 0) return reserveBlock(size);
    char* block = reserveBlock(size + kDropsSize);
    if (!block) return nullptr;
    putDrops(block);
    return block + kDropsSize;
}


void elog_async_count_drop(void) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    g_unannounced.fetch_add(1, std::memory_order_relaxed);
}

uint32_t elog_async_dropped(void) { return g_dropped.load(std::memory_order_relaxed); }

void elog_async_wake(void) { sem_post(&g_wake); }

void elog_async_flush(void) {
    if (!g_running.load()) return;
    elog_async_lock();
    const uint32_t records = g_pushed;
    const uint32_t drops = g_dropped.load();
    elog_async_unlock();
    if (reached(records, drops)) return;
    g_waiters.fetch_add(1, std::memory_order_seq_cst);
    sem_post(&g_wake);
    pthread_mutex_lock(&g_doneMutex);
    while (!reached(records, drops) && !g_exited.load(std::memory_order_seq_cst))
        pthread_cond_wait(&g_doneCond, &g_doneMutex);
    pthread_mutex_unlock(&g_doneMutex);
    g_waiters.fetch_sub(1, std::memory_order_seq_cst);
}
