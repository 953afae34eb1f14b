// The asynchronous buffer.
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
#include "elog_ring.h"

#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "elog.h"
#include "elog_clock.h"
#include "elog_line.h"
#include "elog_port.h"

namespace {

constexpr uint32_t kRingSize = kElogRingSize;
constexpr uint32_t kHighWater = kRingSize / 4 * 3;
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
uint32_t g_unannounced = 0;  // dropped lines not yet announced
ElogStamp g_lastStamp = 0;   // the count stored last
ElogStamp g_pairCount = 0;   // the count of the drain's latest pair
bool g_drainAsleep = false;
bool g_childNeedsDrain = false;
bool g_enabled = false;
bool g_running = false;
// A deferred call may take the common path: enabled, a drain thread, none to start. Set
// under the producers' lock.
std::atomic<bool> g_deferReady{false};

std::atomic<uint32_t> g_dropped{0};
std::atomic<bool> g_napping{false};
std::atomic<bool> g_highWaterPosted{false};

sem_t g_wake;

void refreshReady() {
    g_deferReady.store(g_enabled && g_running && !g_childNeedsDrain, std::memory_order_relaxed);
}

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

// The announcement of the lines dropped so far, at `at`, with the count of the record it comes
// before (stamped already), so that its time is never later than that line's.
void putDrops(char* at) {
    using namespace elog_detail;
    writeHead(at, headWord0(static_cast<uint16_t>(kDropsSize), 0, 0), headWord1(kDrops, 0, 0),
              g_lastStamp);
    std::memcpy(at + sizeof(RecordHead), &g_unannounced, sizeof g_unannounced);
    g_unannounced = 0;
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

inline __attribute__((always_inline)) char* reserve(uint32_t size) {
    if (g_unannounced == 0) return reserveBlock(size);
    char* block = reserveBlock(size + static_cast<uint32_t>(elog_detail::kDropsSize));
    if (!block) return nullptr;
    putDrops(block);
    return block + elog_detail::kDropsSize;
}

void countDrop() {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    ++g_unannounced;
}

}  // namespace

bool elog_ring_init(void) { return sem_init(&g_wake, 0, 0) == 0; }

ElogStamp elog_ring_stamp(ElogStamp read) { return elog_clock_order(read, &g_lastStamp, g_pairCount); }

void elog_ring_note_pair(ElogStamp count) {
    elog_ring_lock();
    g_pairCount = count;
    elog_ring_unlock();
}

void elog_ring_lock(void) {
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

void elog_ring_unlock(void) { g_producerLocked.store(false, std::memory_order_release); }

bool elog_ring_ready(void) { return g_enabled && g_running && !g_childNeedsDrain; }

void elog_ring_enable(bool on) {
    g_enabled = on;
    refreshReady();
}

void elog_ring_set_running(bool on) {
    g_running = on;
    if (on) g_childNeedsDrain = false;
    refreshReady();
}

bool elog_ring_child_needs_drain(void) { return g_childNeedsDrain; }

char* elog_ring_reserve(uint32_t size) { return reserve(size); }

bool elog_ring_commit(void) { return commitRecord(); }

void elog_ring_count_drop(void) { countDrop(); }

uint32_t elog_ring_pushed(void) { return g_pushed; }

uint32_t elog_ring_take_unannounced(void) {
    const uint32_t n = g_unannounced;
    g_unannounced = 0;
    return n;
}

uint32_t elog_ring_dropped(void) { return g_dropped.load(std::memory_order_relaxed); }

void elog_ring_wake(void) { sem_post(&g_wake); }

uint32_t elog_ring_head(void) { return g_head.load(std::memory_order_acquire); }

uint32_t elog_ring_tail(void) { return g_tail.load(std::memory_order_relaxed); }

const char* elog_ring_at(uint32_t offset) { return g_ring + offset; }

void elog_ring_release(uint32_t tail) { g_tail.store(tail, std::memory_order_release); }

void elog_ring_nap(long ns) {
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

// Announced under the producers' lock, so that a line stored after the last look at the
// buffer sees the announcement and posts.
void elog_ring_sleep(void) {
    elog_ring_lock();
    const bool empty = g_head.load(std::memory_order_relaxed) == g_tail.load(std::memory_order_relaxed);
    g_drainAsleep = empty;
    elog_ring_unlock();
    if (!empty) return;
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    elog_ring_lock();
    g_drainAsleep = false;
    elog_ring_unlock();
}

void elog_ring_abandon(void) {
    uint32_t tail = g_tail.load(std::memory_order_relaxed);
    const uint32_t head = g_head.load(std::memory_order_relaxed);
    uint32_t lines = 0;
    while (tail != head) {
        uint16_t size;  // alone first: a marker of 0 may be all that fits before the end
        std::memcpy(&size, g_ring + tail, sizeof size);
        if (size == 0) {
            tail = 0;
            continue;
        }
        elog_detail::RecordHead h;
        std::memcpy(&h, g_ring + tail, sizeof h);
        lines += h.kind != elog_detail::kDrops;
        tail += h.size;
        if (tail == kRingSize) tail = 0;
    }
    g_tail.store(head, std::memory_order_release);
    g_dropped.fetch_add(lines, std::memory_order_relaxed);
}

void elog_ring_after_fork_child(void) {
    g_tail.store(g_head.load());
    g_unannounced = 0;
    g_drainAsleep = false;
    g_napping.store(false);
    g_highWaterPosted.store(false);
    g_childNeedsDrain = g_running;
    g_running = false;
    sem_init(&g_wake, 0, 0);
    refreshReady();
}

// The common deferred call: an info line whose fields show no process, thread or source
// position, with a drain thread running. Head, call site, then the arguments (elog_record.h).
int elog_defer_begin_common(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                            uint32_t shape, size_t argBytes, size_t textBytes) {
    constexpr size_t kTypedHead = sizeof(elog_detail::RecordHead) + sizeof site;
    if (level < ELOG_LVL_INFO || level >= ELOG_LVL_TOTAL_NUM) return -1;
    const uint8_t fields = elog_detail::g_lineFormat[level].load(std::memory_order_relaxed);
    const size_t size = elog_detail::alignRecord(kTypedHead + argBytes + textBytes);
    static_assert(kTypedHead + elog_detail::kArgsMax * (elog_detail::kTextArgSize + elog_detail::kTextMax + 1) <
                      0xFFFF,
                  "a record's size fits its 16 bits");
    if (fields & elog_detail::kWhereFields) return -1;
    // Read before the lock: the lock is held only for the stores.
    const ElogStamp read = elog_clock_read();
    elog_ring_lock();
    if (!g_deferReady.load(std::memory_order_relaxed)) {
        elog_ring_unlock();
        return -1;
    }
    const ElogStamp stamp = elog_clock_order(read, &g_lastStamp, g_pairCount);
    char* record = reserve(static_cast<uint32_t>(size));
    if (!record) {
        countDrop();
        elog_ring_unlock();
        return 0;
    }
    elog_detail::writeHead(record, elog_detail::headWord0(static_cast<uint16_t>(size), level, fields),
                           shape, stamp);
    std::memcpy(record + sizeof(elog_detail::RecordHead), &site, sizeof site);
    d->record = record;
    d->arg = record + kTypedHead;
    d->textAt = kTypedHead + argBytes;
    d->direct = false;
    return 1;
}

void elog_defer_end_common(ElogDeferred* d) {
    (void)d;
    const bool wake = commitRecord();
    elog_ring_unlock();
    if (wake) sem_post(&g_wake);
}
