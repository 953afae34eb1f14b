// The asynchronous buffer and its drain thread.
//
//   g_ring: 51200 bytes, used circularly
//   +---------------+======== stored lines ========+-------------+
//   0            g_read                       g_write          51200
//   (g_used bytes from g_read on, wrapping at the end; g_used == 51200 means full)
//
// Callers put whole lines under the output lock; the drain thread takes pieces of at most
// 508 bytes under the same lock and writes them after releasing it, so console and file
// output never hold up a logging caller.
#include "elog_async.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "elog.h"
#include "elog_port.h"

namespace {

constexpr size_t kRingSize = ELOG_ASYNC_OUTPUT_BUF_SIZE;
constexpr size_t kPieceMax = ELOG_ASYNC_LINE_OUTPUT_MAX;

// Guarded by the output lock.
char g_ring[kRingSize];
size_t g_read = 0;
size_t g_write = 0;
size_t g_used = 0;
uint64_t g_putTotal = 0;  // bytes ever stored
uint32_t g_dropped = 0;

// One post per stored line. The drain thread empties the whole buffer per wake-up, so the
// posts of the lines it has already written are taken without the output lock (see
// drainThread): a burst of lines then meets the drain thread in the lock once per piece, not
// once per line.
sem_t g_wake;

// Lets elog_flush wait for the bytes the drain thread has written. The drain thread counts
// without a lock and goes through g_doneMutex only when a waiter's target has been reached.
// It goes on while the process exits and static objects are destroyed, so the condition
// variable is never destroyed (a std::mutex has nothing to destroy).
std::mutex g_doneMutex;
std::condition_variable& g_doneCond = *new std::condition_variable;
std::atomic<uint64_t> g_outTotal{0};  // bytes ever written by the drain thread
std::atomic<uint64_t> g_wanted{0};    // the largest target a waiter has asked for
std::atomic<int> g_waiters{0};
bool g_running = false;

// Copies the oldest bytes of the buffer, at most kPieceMax. A piece stops after the last
// complete line it holds when more follows, so that a line usually reaches the console and
// the file in one write; a line longer than a piece is still split.
size_t takePiece(char* piece) {
    size_t n = g_used < kPieceMax ? g_used : kPieceMax;
    if (n == 0) return 0;
    const size_t first = kRingSize - g_read < n ? kRingSize - g_read : n;
    std::memcpy(piece, g_ring + g_read, first);
    std::memcpy(piece + first, g_ring, n - first);
    if (n < g_used && piece[n - 1] != '\n') {
        const void* nl = memrchr(piece, '\n', n);
        if (nl) n = static_cast<size_t>(static_cast<const char*>(nl) - piece) + 1;
    }
    g_read = (g_read + n) % kRingSize;
    g_used -= n;
    return n;
}

void written(size_t n) {
    const uint64_t out = g_outTotal.fetch_add(n) + n;
    if (g_waiters.load() > 0 && out >= g_wanted.load()) {
        { std::lock_guard<std::mutex> done(g_doneMutex); }
        g_doneCond.notify_all();
    }
}

void drainBuffer(char* piece) {
    for (;;) {
        elog_port_output_lock();
        const size_t n = takePiece(piece);
        elog_port_output_unlock();
        if (n == 0) return;
        elog_port_output(piece, n);
        written(n);
    }
}

bool bufferEmpty() {
    elog_port_output_lock();
    const bool empty = g_used == 0;
    elog_port_output_unlock();
    return empty;
}

void* drainThread(void*) {
    char piece[kPieceMax];
    for (;;) {
        while (sem_wait(&g_wake) != 0 && errno == EINTR) {
        }
        for (;;) {
            drainBuffer(piece);
            // Posts of lines written above (or being stored right now). Taking one may take
            // the wake-up of a line that came after the last piece, so look again then.
            int taken = 0;
            while (sem_trywait(&g_wake) == 0) ++taken;
            if (taken == 0 || bufferEmpty()) break;
        }
    }
    return nullptr;
}

}  // namespace

bool elog_async_init(void) {
    if (sem_init(&g_wake, 0, 0) != 0) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    g_running = pthread_create(&thread, &attr, drainThread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return g_running;
}

bool elog_async_drop_if_full(void) {
    if (g_used < kRingSize) return false;
    ++g_dropped;
    return true;
}

bool elog_async_put(const char* line, size_t size) {
    const size_t space = kRingSize - g_used;
    if (space == 0) return false;
    // A line as long as the free space or longer fills the buffer and is cut there.
    const size_t n = size < space ? size : space;
    const size_t first = kRingSize - g_write < n ? kRingSize - g_write : n;
    std::memcpy(g_ring + g_write, line, first);
    std::memcpy(g_ring, line + first, n - first);
    g_write = (g_write + n) % kRingSize;
    g_used += n;
    g_putTotal += n;
    return n > 0;
}

uint32_t elog_async_dropped(void) { return g_dropped; }

void elog_async_wake(void) { sem_post(&g_wake); }

void elog_async_flush(void) {
    if (!g_running) return;
    elog_port_output_lock();
    const uint64_t target = g_putTotal;
    elog_port_output_unlock();
    std::unique_lock<std::mutex> done(g_doneMutex);
    if (g_outTotal.load() >= target) return;
    uint64_t wanted = g_wanted.load();
    while (wanted < target && !g_wanted.compare_exchange_weak(wanted, target)) {
    }
    ++g_waiters;
    g_doneCond.wait(done, [target] { return g_outTotal.load() >= target; });
    --g_waiters;
}
