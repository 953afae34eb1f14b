// The asynchronous buffer: records (elog_record.h) that callers store under the producers'
// lock and the drain thread takes out without any lock, with the wake-up semaphore between
// them. The common typed call (elog_deferred.h) is made here, beside the buffer; everything
// else that stores records is the core's (elog.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "util/easylogger/inc/elog.h"
#include "util/easylogger/inc/elog_record.h"

constexpr uint32_t kElogRingSize = ELOG_ASYNC_OUTPUT_BUF_SIZE;

bool elog_ring_init(void);  // the semaphore; false when it cannot be made
// A level's fields (elog_set_fmt), for the lines stored beside the buffer.
void elog_ring_set_fields(uint8_t level, uint8_t fields);

// The producers' lock: callers store records one at a time under it. It is held for a few
// stores only, never across a system call, so a waiter spins briefly, then yields. The
// output lock is not needed for a record: errors and warnings, written under that lock,
// are not ordered with the info lines still waiting anyway.
void elog_ring_lock(void);
void elog_ring_unlock(void);

// The next ones are called with the producers' lock held.
// The count a record keeps, from the count its caller read before taking the lock: never
// below the count stored last, so that the output's times follow the order of its lines.
// Call it before elog_ring_reserve, whose announcement of drops takes the same count.
ElogStamp elog_ring_stamp(ElogStamp read);
// The count of the drain's latest pair, which tells a count that went back from one that
// waited for the lock (elog_clock_order). Takes the producers' lock itself.
void elog_ring_note_pair(ElogStamp count);
// Whether records may be stored: output enabled and a drain thread to write them. A forked
// child has none until its first deferred line starts one (elog_ring_child_needs_drain).
bool elog_ring_ready(void);
void elog_ring_enable(bool on);
void elog_ring_set_running(bool on);
bool elog_ring_child_needs_drain(void);
// Room for a record of `size` bytes (a multiple of 4), or null when the buffer lacks it.
// After drops, the room also holds the announcement of them, ahead of the record.
char* elog_ring_reserve(uint32_t size);
// Publishes the record reserved last; true when the caller must wake the drain thread
// (after releasing the lock): it sleeps, or it naps while the buffer fills up.
bool elog_ring_commit(void);
// A line dropped whole because its record did not fit.
void elog_ring_count_drop(void);
// Records stored so far; drops so far.
uint32_t elog_ring_pushed(void);
// The drops not announced yet, taken for an announcement now (the buffer is empty).
uint32_t elog_ring_take_unannounced(void);

uint32_t elog_ring_dropped(void);  // no lock needed
void elog_ring_wake(void);         // no lock needed

// The drain thread's side. Records lie from the tail to the head; the drain thread reads
// them in place and hands their bytes back with elog_ring_release. Inline: it does so for
// every record.
namespace elog_ring_detail {
// The buffer's state, in one object so that a caller's few stores and loads share one address
// (on ARM a static's address costs two instructions of its own).
struct Shared {
    std::atomic<uint32_t> head{0};
    std::atomic<bool> producerLocked{false};
    // A deferred call may take the common path: enabled, a drain thread, none to start. Set
    // under the producers' lock.
    std::atomic<bool> deferReady{false};
    std::atomic<bool> napping{false};
    std::atomic<bool> highWaterPosted{false};
    // Guarded by the producers' lock.
    bool drainAsleep = false;
    uint32_t pushed = 0;       // records ever stored
    uint32_t unannounced = 0;  // dropped lines not yet announced
    ElogStamp lastStamp = 0;   // the count stored last
    ElogStamp pairCount = 0;   // the count of the drain's latest pair
    // What a caller reads for every line, beside the rest: the clock's source, taken at the
    // set-up as the drain thread's conversion takes it, and each level's fields when its lines
    // are stored beside the buffer (an info line of no process, thread or source position),
    // else kNotCommon (elog_ring_set_fields). A slot for every level a call's 4 bits can name,
    // so that they need no check of their own.
    uint8_t source = 0;
    std::atomic<uint8_t> commonFields[16] = {{0xFF}, {0xFF}, {0xFF}, {0},    {0},    {0},    {0xFF}, {0xFF},
                                             {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}};
    // The drain thread's store, on a cache line of its own: the callers' stores above do not
    // take the line away from it, nor its stores theirs.
    alignas(64) std::atomic<uint32_t> tail{0};
};
static_assert(ELOG_LVL_TOTAL_NUM <= 16, "a level fits 4 bits");
constexpr uint8_t kNotCommon = 0xFF;
extern Shared g_shared;
extern char g_ring[kElogRingSize];
}  // namespace elog_ring_detail
inline uint32_t elog_ring_head(void) { return elog_ring_detail::g_shared.head.load(std::memory_order_acquire); }
inline uint32_t elog_ring_tail(void) { return elog_ring_detail::g_shared.tail.load(std::memory_order_relaxed); }
inline const char* elog_ring_at(uint32_t offset) { return elog_ring_detail::g_ring + offset; }
inline void elog_ring_release(uint32_t tail) {
    elog_ring_detail::g_shared.tail.store(tail, std::memory_order_release);
}
// Naps up to ns (a post ends it early); sleeps until a post when the buffer is empty.
void elog_ring_nap(long ns);
void elog_ring_sleep(void);
// Records left between tail and head, counted as dropped (the drain thread had to stop).
void elog_ring_abandon(void);
// A forked child: the buffer as it was is the parent's; the child's starts empty. Called
// with the producers' lock held, in the child.
void elog_ring_after_fork_child(void);
