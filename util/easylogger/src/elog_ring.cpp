// The asynchronous buffer.
//
//   g_ring: 51200 bytes of records (elog_record.h), each a multiple of 4 bytes
//   +---------+======= records =======+--------------+
//   0        tail                    head          51200
//   (from tail to head, wrapping at the end; head == tail means empty, so the
//   buffer never fills up to the last byte; a record that does not fit before the end
//   starts at 0, with a size of 0 left where it would have begun)
//
// Producers are the logging threads, one at a time under the producers' lock; the only
// consumer is the drain thread, which takes no lock to read. The head is
// published with release after a record is written and read with acquire by the drain
// thread; the tail, the other way round, tells the producers which bytes they may reuse.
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
#include <utility>

#include "elog_clock_convert.h"
#include "elog_line.h"
#include "util/easylogger/inc/elog.h"

alignas(elog_detail::kRecordAlign) char elog_ring_detail::g_ring[kElogRingSize];
elog_ring_detail::Shared elog_ring_detail::g_shared;

namespace {

using elog_ring_detail::g_ring;
using elog_ring_detail::g_shared;
using elog_ring_detail::Shared;
using elog_ring_detail::kNotCommon;

constexpr uint32_t kRingSize = kElogRingSize;
constexpr uint32_t kHighWater = kRingSize / 4 * 3;
static_assert(kRingSize % elog_detail::kRecordAlign == 0, "records keep their alignment");

// Guarded by the producers' lock.
uint32_t g_reserveFrom = 0;  // the head when the reservation was made
uint32_t g_reserveAt = 0;    // where the record starts (0 when it wrapped)
uint32_t g_reserveNext = 0;  // the head after it
uint32_t g_reserveUsed = 0;  // bytes in use once it is published
bool g_childNeedsDrain = false;
bool g_enabled = false;
bool g_running = false;

std::atomic<uint32_t> g_dropped{0};

sem_t g_wake;

void refreshReady() {
    g_shared.deferReady.store(g_enabled && g_running && !g_childNeedsDrain, std::memory_order_relaxed);
}

inline __attribute__((always_inline)) bool commitRecord() {
    if (g_reserveAt != g_reserveFrom) {
        const uint16_t unused = 0;
        std::memcpy(g_ring + g_reserveFrom, &unused, sizeof unused);
    }
    g_shared.head.store(g_reserveNext, std::memory_order_release);
    ++g_shared.pushed;
    if (g_shared.drainAsleep) {
        g_shared.drainAsleep = false;
        return true;
    }
    if (g_reserveUsed > kHighWater && g_shared.napping.load(std::memory_order_relaxed) &&
        !g_shared.highWaterPosted.load(std::memory_order_relaxed)) {
        g_shared.highWaterPosted.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// The announcement of the lines dropped so far, at `at`, with the count of the record it comes
// before (stamped already), so that its time is never later than that line's.
void putDrops(char* at) {
    using namespace elog_detail;
    writeHead(at, headWord0(static_cast<uint16_t>(kDropsSize), 0, 0), headWord1(kDrops, 0, 0),
              g_shared.lastStamp);
    std::memcpy(at + sizeof(RecordHead), &g_shared.unannounced, sizeof g_shared.unannounced);
    g_shared.unannounced = 0;
}

inline __attribute__((always_inline)) char* reserveBlock(uint32_t size) {
    const uint32_t head = g_shared.head.load(std::memory_order_relaxed);
    const uint32_t tail = g_shared.tail.load(std::memory_order_acquire);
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
    if (g_shared.unannounced == 0) return reserveBlock(size);
    char* block = reserveBlock(size + static_cast<uint32_t>(elog_detail::kDropsSize));
    if (!block) return nullptr;
    putDrops(block);
    return block + elog_detail::kDropsSize;
}

void countDrop() {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    ++g_shared.unannounced;
}

}  // namespace

bool elog_ring_init(void) {
    g_shared.source = elog_clock_source();
    return sem_init(&g_wake, 0, 0) == 0;
}

void elog_ring_set_fields(uint8_t level, uint8_t fields) {
    const bool common = level >= ELOG_LVL_INFO && !(fields & elog_detail::kWhereFields);
    g_shared.commonFields[level].store(common ? fields : kNotCommon, std::memory_order_relaxed);
}

ElogStamp elog_ring_stamp(ElogStamp read) { return elog_clock_order(read, &g_shared.lastStamp, g_shared.pairCount); }

void elog_ring_note_pair(ElogStamp count) {
    elog_ring_lock();
    g_shared.pairCount = count;
    elog_ring_unlock();
}

namespace {

// g_shared through a register of its own, for a call that uses it often: on ARM each use of a
// static's address costs two instructions, which the compiler otherwise spends again for
// nearly every use rather than keep the address in a register.
inline __attribute__((always_inline)) Shared& sharedInRegister() {
    Shared* s = &g_shared;
    __asm__("" : "+r"(s));
    return *s;
}

// The producers' lock taken by someone else: spin briefly, then yield, then nap.
__attribute__((noinline)) void lockContended() {
    for (unsigned spins = 0;; ++spins) {
        if (!g_shared.producerLocked.load(std::memory_order_relaxed) &&
            !g_shared.producerLocked.exchange(true, std::memory_order_acquire))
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

inline __attribute__((always_inline)) void lock(Shared& s = g_shared) {
    if (s.producerLocked.exchange(true, std::memory_order_acquire)) lockContended();
}

inline __attribute__((always_inline)) void unlock(Shared& s = g_shared) {
    s.producerLocked.store(false, std::memory_order_release);
}

}  // namespace

void elog_ring_lock(void) { lock(); }

void elog_ring_unlock(void) { unlock(); }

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

uint32_t elog_ring_pushed(void) { return g_shared.pushed; }

uint32_t elog_ring_take_unannounced(void) {
    const uint32_t n = g_shared.unannounced;
    g_shared.unannounced = 0;
    return n;
}

uint32_t elog_ring_dropped(void) { return g_dropped.load(std::memory_order_relaxed); }

void elog_ring_wake(void) { sem_post(&g_wake); }

void elog_ring_nap(long ns) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += ns;
    while (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    g_shared.napping.store(true, std::memory_order_relaxed);
    while (sem_clockwait(&g_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
    g_shared.napping.store(false, std::memory_order_relaxed);
    g_shared.highWaterPosted.store(false, std::memory_order_relaxed);
}

// Announced under the producers' lock, so that a line stored after the last look at the
// buffer sees the announcement and posts.
void elog_ring_sleep(void) {
    elog_ring_lock();
    const bool empty = g_shared.head.load(std::memory_order_relaxed) == g_shared.tail.load(std::memory_order_relaxed);
    g_shared.drainAsleep = empty;
    elog_ring_unlock();
    if (!empty) return;
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    elog_ring_lock();
    g_shared.drainAsleep = false;
    elog_ring_unlock();
}

void elog_ring_abandon(void) {
    uint32_t tail = g_shared.tail.load(std::memory_order_relaxed);
    const uint32_t head = g_shared.head.load(std::memory_order_relaxed);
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
    g_shared.tail.store(head, std::memory_order_release);
    g_dropped.fetch_add(lines, std::memory_order_relaxed);
}

void elog_ring_after_fork_child(void) {
    g_shared.tail.store(g_shared.head.load());
    g_shared.unannounced = 0;
    g_shared.drainAsleep = false;
    g_shared.napping.store(false);
    g_shared.highWaterPosted.store(false);
    g_childNeedsDrain = g_running;
    g_running = false;
    sem_init(&g_wake, 0, 0);
    refreshReady();
}

namespace {

constexpr size_t kTypedHead = sizeof(elog_detail::RecordHead) + sizeof(const elog_detail::Site*);
static_assert(kTypedHead + elog_detail::kArgsMax * (elog_detail::kTextArgSize + elog_detail::kTextMax + 1) < 0xFFFF,
              "a record's size fits its 16 bits");

// The fields of an info (debug, verbose) line whose record is stored beside the buffer: no
// process, thread or source position; -1 for any other line.
inline int commonFields(uint32_t level) {
    if (level >= sizeof g_shared.commonFields) return -1;
    const uint8_t fields = g_shared.commonFields[level].load(std::memory_order_relaxed);
    return fields == kNotCommon ? -1 : fields;
}

// Called with the producers' lock held: `room` bytes right at the head, as most records find
// them (no drops to announce first, no wrap), or null; *at: the head, where the record starts.
// A caller may ask for more room than its record takes, to write a few bytes past its end.
inline __attribute__((always_inline)) char* reserveAtHead(Shared& s, uint32_t room, uint32_t* at) {
    if (s.unannounced != 0) return nullptr;
    const uint32_t head = s.head.load(std::memory_order_relaxed);
    const uint32_t tail = s.tail.load(std::memory_order_acquire);
    if (head >= tail) {
        if (room >= kRingSize - head) return nullptr;
    } else if (room >= tail - head) {
        return nullptr;
    }
    *at = head;
    return g_ring + head;
}

// Publishes a record reserved by reserveAtHead, releases the lock and wakes the drain thread
// if it is to be woken. `everyRecord`: the high-water mark is looked at with every record, as
// for any record with texts; else with every 16th: records without texts hold at most 120
// bytes each, so a napping drain thread is still woken with a fifth of the buffer free.
template <bool everyRecord>
inline __attribute__((always_inline)) void commitAtHead(Shared& s, uint32_t next) {
    s.head.store(next, std::memory_order_release);
    ++s.pushed;
    bool wake = false;
    if (s.drainAsleep) {
        s.drainAsleep = false;
        wake = true;
    } else if ((everyRecord || (s.pushed & 15u) == 0) && s.napping.load(std::memory_order_relaxed)) {
        const uint32_t tail = s.tail.load(std::memory_order_relaxed);
        const uint32_t used = next >= tail ? next - tail : next + kRingSize - tail;
        if (used > kHighWater && !s.highWaterPosted.load(std::memory_order_relaxed)) {
            s.highWaterPosted.store(true, std::memory_order_relaxed);
            wake = true;
        }
    }
    unlock(s);
    if (wake) sem_post(&g_wake);
}

// The count of the call `read` in the order of the records, under the producers' lock: the
// stamp its record holds. `callFree`: false for a count behind the last one stored (read
// before another caller's, or after a reset of the counter), which a call orders.
template <bool callFree>
inline __attribute__((always_inline)) bool orderStamp(Shared& s, ElogStamp read, ElogStamp* stamp) {
    if constexpr (callFree) {
        if (read < s.lastStamp) return false;
        s.lastStamp = *stamp = read;
    } else {
        *stamp = elog_clock_order(read, &s.lastStamp, s.pairCount);
    }
    return true;
}

// The head and the site of a typed record at `record`, with `stamp`, its call's count in the
// order of the records (orderStamp).
inline __attribute__((always_inline)) void putHeadAndSite(char* record, uint32_t size, uint8_t level, int fields,
                                                          uint32_t shape, ElogStamp stamp,
                                                          const elog_detail::Site* site) {
    elog_detail::writeHead(record, elog_detail::headWord0(static_cast<uint16_t>(size), level,
                                                          static_cast<uint8_t>(fields)),
                           shape, stamp);
    std::memcpy(record + sizeof(elog_detail::RecordHead), &site, sizeof site);
}

// On x86-64 each callee-saved register a function uses costs a push and a pop, saved at its
// entry whenever a call may come after a value it keeps: the stored lines are first tried by a
// path that makes no call (the time stamp counter read in place, the lock taken only when
// free), and anything else takes the whole path from its start. On ARM one push saves them all,
// and the whole path is the only one.
#if defined(__x86_64__)
constexpr bool kCallFreeFirst = true;
#define ELOG_WHOLE_PATH __attribute__((noinline))
#else
constexpr bool kCallFreeFirst = false;
#define ELOG_WHOLE_PATH inline __attribute__((always_inline))
#endif

// The count of a call read and the producers' lock taken, the count first (the lock is held
// only for the stores); `callFree`: false, with the lock not held, when either needs a call.
template <bool callFree>
inline __attribute__((always_inline)) bool readAndLock(Shared& s, ElogStamp* read) {
    if constexpr (callFree) {
        if (!elog_clock_read_counter(s.source, read)) return false;
        return !s.producerLocked.exchange(true, std::memory_order_acquire);
    } else {
        *read = elog_clock_read_from(s.source);
        lock(s);
        return true;
    }
}

}  // namespace

// The common deferred call: an info line whose fields show no process, thread or source
// position, with a drain thread running. Head, call site, then the arguments (elog_record.h).
int elog_defer_begin_common(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                            uint32_t shape, size_t argBytes, size_t textBytes) {
    const int fields = commonFields(level);
    if (fields < 0) return -1;
    const uint32_t size = static_cast<uint32_t>(elog_detail::alignRecord(kTypedHead + argBytes + textBytes));
    // Read before the lock: the lock is held only for the stores.
    const ElogStamp read = elog_clock_read();
    lock();
    if (!g_shared.deferReady.load(std::memory_order_relaxed)) {
        unlock();
        return -1;
    }
    const ElogStamp stamp = elog_clock_order(read, &g_shared.lastStamp, g_shared.pairCount);
    char* record = reserve(size);
    if (!record) {
        countDrop();
        unlock();
        return 0;
    }
    putHeadAndSite(record, size, level, fields, shape, stamp, site);
    d->record = record;
    d->arg = record + kTypedHead;
    d->textAt = kTypedHead + argBytes;
    d->direct = false;
    return 1;
}

void elog_defer_end_common(ElogDeferred* d) {
    (void)d;
    const bool wake = commitRecord();
    unlock();
    if (wake) sem_post(&g_wake);
}

namespace {

// A typed record of the common kind stored beside the buffer: `room` bytes asked for at the
// head, putRecord(record) writes the arguments (and the texts' copies) after the head and the
// site and gives the record's size, at most `room`, or 0 when this path cannot store it (a text
// too long); false for that and any other case (a drop, a wrap, no drain thread, other fields
// or levels), which the general path makes. putRecord may write up to `room` bytes from the
// record's start. `callFree` (kCallFreeFirst): also false when the clock would be read by a
// call or the lock is held, so that the path makes no call but the drain's wake at its end.
// `everyRecord`: commitAtHead's.
template <bool callFree, bool everyRecord, typename PutRecord>
inline __attribute__((always_inline)) bool putAtHead(const elog_detail::Site* site, uint8_t level, uint32_t shape,
                                                     uint32_t room, PutRecord putRecord) {
    const int fields = commonFields(level);
    if (fields < 0) return false;
    ElogStamp read;
    Shared& s = sharedInRegister();
    if (!readAndLock<callFree>(s, &read)) return false;
    uint32_t at, size;
    char* record;
    ElogStamp stamp;
    if (s.deferReady.load(std::memory_order_relaxed) && (record = reserveAtHead(s, room, &at)) &&
        (size = putRecord(record)) && orderStamp<callFree>(s, read, &stamp)) {
        putHeadAndSite(record, size, level, fields, shape, stamp, site);
        commitAtHead<everyRecord>(s, at + size);
        return true;
    }
    unlock(s);
    return false;
}

}  // namespace

namespace {

constexpr uint32_t kWordBytes = sizeof(ElogArgWord);

// The arguments' bytes of a line of elog_defer_put2.
inline uint32_t put2Bytes(uint32_t levelShape) { return 4 * (levelShape >> 4 & 0xFu); }

template <bool callFree>
inline __attribute__((always_inline)) bool put2AtHead(const elog_detail::Site* site, uint32_t levelShape,
                                                      ElogArgWord word0, ElogArgWord word1) {
    const uint8_t level = static_cast<uint8_t>(levelShape & 0xFu);
    const uint32_t shape = (levelShape & ~0xFFu) | elog_detail::kTyped;
    // Both words written whatever the arguments' bytes: the room asked for holds them, and
    // bytes past the record's end are free space the next record writes over.
    const uint32_t size = static_cast<uint32_t>(elog_detail::alignRecord(kTypedHead + put2Bytes(levelShape)));
    return putAtHead<callFree, false>(site, level, shape, kTypedHead + 2 * kWordBytes, [&](char* record) {
        std::memcpy(record + kTypedHead, &word0, kWordBytes);
        std::memcpy(record + kTypedHead + kWordBytes, &word1, kWordBytes);
        return size;
    });
}

// A record the paths beside the buffer did not store (a drop, a wrap, no drain thread, other
// fields or levels), as any record: straight to the general path, not through the other
// stored-line calls, whose tries beside the buffer would only fail again.
void putGeneral(const elog_detail::Site* site, uint8_t level, uint32_t shape, const void* args, size_t argBytes) {
    ElogDeferred d;
    if (!elog_defer_begin(&d, level, site, shape, argBytes, 0)) return;
    std::memcpy(d.arg, args, argBytes);
    elog_defer_end(&d);
}

ELOG_WHOLE_PATH void put2Whole(const elog_detail::Site* site, uint32_t levelShape, ElogArgWord word0,
                               ElogArgWord word1) {
    if (put2AtHead<false>(site, levelShape, word0, word1)) return;
    const ElogArgWord args[2] = {word0, word1};
    putGeneral(site, static_cast<uint8_t>(levelShape & 0xFu), (levelShape & ~0xFFu) | elog_detail::kTyped, args,
               put2Bytes(levelShape));
}

}  // namespace

void elog_defer_put2(const elog_detail::Site* site, uint32_t levelShape, ElogArgWord word0, ElogArgWord word1) {
    if (kCallFreeFirst && put2AtHead<kCallFreeFirst>(site, levelShape, word0, word1)) return;
    put2Whole(site, levelShape, word0, word1);
}

namespace {

// The bytes of a text's copy, its NUL included, that elog_defer_put_texts makes itself; a text
// that does not end within them goes the general way. The plug-in's keys, values and
// identifiers are well within them.
constexpr uint32_t kShortCopy = 64;
constexpr uint32_t kTextsMax = 2;
// The most a record of elog_defer_put_texts takes.
constexpr uint32_t kShortTextsSize = kTypedHead + kTextsMax * (elog_detail::kTextArgSize + kShortCopy);

// Copies the text at `from` to `to` with its NUL: the text's length, or kShortCopy when it does
// not end within kShortCopy bytes. At most kShortCopy bytes are written.
//
// Byte by byte, four a step: a word at a time would find the NUL sooner, but its last word may
// read bytes after the text, which are not the text's.
inline __attribute__((always_inline)) uint32_t copyShortText(char* to, const char* from) {
    static_assert(kShortCopy % 4 == 0, "four bytes a step");
    for (uint32_t i = 0; i < kShortCopy; i += 4) {
        if ((to[i] = from[i]) == '\0') return i;
        if ((to[i + 1] = from[i + 1]) == '\0') return i + 1;
        if ((to[i + 2] = from[i + 2]) == '\0') return i + 2;
        if ((to[i + 3] = from[i + 3]) == '\0') return i + 3;
    }
    return kShortCopy;
}

// Writes a text argument at `arg` and the text's copy at `record + *at`, moving *at past it:
// false when the text is too long for elog_defer_put_texts.
inline __attribute__((always_inline)) bool putShortText(char* record, char* arg, const char* text,
                                                        uint32_t* at) {
    static_assert(offsetof(elog_detail::TextRef, offset) == 0 && offsetof(elog_detail::TextRef, length) == 2,
                  "a reference is its offset, then its length");
    uint32_t ref = uint32_t{elog_detail::kNullText} << 16;
    if (text) {
        const uint32_t length = copyShortText(record + *at, text);
        if (length >= kShortCopy) return false;
        ref = *at | length << 16;
        *at += length + 1;
    }
    std::memcpy(arg, &text, sizeof text);
    std::memcpy(arg + sizeof text, &ref, sizeof ref);
    return true;
}

// Writes the text arguments and their copies into the record at `record`, reserved for
// kShortTextsSize bytes: the record's size, or 0 when a text is too long for this path.
inline __attribute__((always_inline)) uint32_t putShortTexts(char* record, uint32_t count,
                                                             const char* text0, const char* text1) {
    constexpr uint32_t kArg = static_cast<uint32_t>(elog_detail::kTextArgSize);
    uint32_t at = kTypedHead + kArg;
    if (count == 1) {  // else 2
        if (!putShortText(record, record + kTypedHead, text0, &at)) return 0;
    } else {
        at += kArg;
        if (!putShortText(record, record + kTypedHead, text0, &at) ||
            !putShortText(record, record + kTypedHead + kArg, text1, &at))
            return 0;
    }
    return static_cast<uint32_t>(elog_detail::alignRecord(at));
}

template <bool callFree>
inline __attribute__((always_inline)) bool putTextsAtHead(const elog_detail::Site* site, uint32_t levelShape,
                                                          const char* text0, const char* text1) {
    const uint8_t level = static_cast<uint8_t>(levelShape & 0xFu);
    const uint32_t count = levelShape >> 8 & 0xFFu;
    const uint32_t shape = (levelShape & ~0xFFu) | elog_detail::kTyped;
    return putAtHead<callFree, true>(site, level, shape, kShortTextsSize,
                                     [&](char* record) { return putShortTexts(record, count, text0, text1); });
}

ELOG_WHOLE_PATH void putTextsWhole(const elog_detail::Site* site, uint32_t levelShape, const char* text0,
                                   const char* text1) {
    if (putTextsAtHead<false>(site, levelShape, text0, text1)) return;
    const uint8_t level = static_cast<uint8_t>(levelShape & 0xFu);
    const uint32_t count = levelShape >> 8 & 0xFFu;
    // Anything else (a long text, a drop, a wrap, no drain thread, other fields or levels) as
    // any record, the texts found and copied again.
    static constexpr elog_detail::FormatScan kWhole = elog_detail::scanFormat("%s%s");
    if (count == 1)
        elog_detail::outputRecord(level, *site, kWhole, std::index_sequence<0>{}, text0);
    else
        elog_detail::outputRecord(level, *site, kWhole, std::index_sequence<0, 1>{}, text0, text1);
}

}  // namespace

void elog_defer_put_texts(const elog_detail::Site* site, uint32_t levelShape, const char* text0,
                          const char* text1) {
    if (kCallFreeFirst && putTextsAtHead<kCallFreeFirst>(site, levelShape, text0, text1)) return;
    putTextsWhole(site, levelShape, text0, text1);
}

namespace {

template <bool callFree>
inline __attribute__((always_inline)) bool putWordsAtHead(const elog_detail::Site* site, uint32_t levelShape,
                                                          const void* args, size_t argBytes) {
    const uint8_t level = static_cast<uint8_t>(levelShape);
    const uint32_t shape = (levelShape & ~0xFFu) | elog_detail::kTyped;
    const uint32_t size = static_cast<uint32_t>(elog_detail::alignRecord(kTypedHead + argBytes));
    return putAtHead<callFree, false>(site, level, shape, size, [&](char* record) {
        // A few words: a call of memcpy would cost more than they do.
        for (size_t i = 0; i < argBytes; i += 4)
            std::memcpy(record + kTypedHead + i, static_cast<const char*>(args) + i, 4);
        return size;
    });
}

ELOG_WHOLE_PATH void putWhole(const elog_detail::Site* site, uint32_t levelShape, const void* args,
                              size_t argBytes) {
    if (putWordsAtHead<false>(site, levelShape, args, argBytes)) return;
    putGeneral(site, static_cast<uint8_t>(levelShape), (levelShape & ~0xFFu) | elog_detail::kTyped, args, argBytes);
}

}  // namespace

void elog_defer_put(const elog_detail::Site* site, uint32_t levelShape, const void* args,
                    size_t argBytes) {
    if (kCallFreeFirst && putWordsAtHead<kCallFreeFirst>(site, levelShape, args, argBytes)) return;
    putWhole(site, levelShape, args, argBytes);
}
