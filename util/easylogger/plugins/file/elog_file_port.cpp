// Lock port of the file sink: one System V semaphore shared by every process that writes the
// log file. Its value is 1 when free. The set outlives the processes, so a later process finds
// it and uses it; the undo flag hands the lock back when a process dies while holding it.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "elog_file.h"

namespace {

constexpr int kStatusReads = 10;
constexpr long kStatusWaitNs = 10L * 1000 * 1000;  // 10 ms between status reads

// -1 until the semaphore has been obtained; lock and unlock do nothing while it is -1.
std::atomic<int> g_semId{-1};

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

void waitStatus() {
    struct timespec pause = {0, kStatusWaitNs};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The creator sets the value to 0 and then raises it to 1 with a semop, which makes the set's
// time of last operation non-zero: that time is how the others know it is ready.
int createSemaphore(key_t key) {
    const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id == -1) return -2;  // not created here
    SemArg arg;
    arg.val = 0;
    if (semctl(id, 0, SETVAL, arg) == -1) return -1;
    struct sembuf up = {0, 1, 0};
    if (semop(id, &up, 1) == -1) return -1;
    return id;
}

// A set found existing may still be between its creator's semget and semop (or its creator
// died there): wait up to ten status reads, 10 ms apart, for it to be marked initialised.
int openSemaphore(key_t key) {
    const int id = semget(key, 1, 0666);
    if (id == -1) return -1;
    for (int read = 1; read <= kStatusReads; ++read) {
        struct semid_ds status;
        SemArg arg;
        arg.buf = &status;
        if (semctl(id, 0, IPC_STAT, arg) == -1) return -1;
        if (status.sem_otime != 0) return id;
        waitStatus();
    }
    return -1;
}

// What is left of the wait until `until`, for semtimedop; false once it has passed.
bool timeLeft(const struct timespec* until, struct timespec* left) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (until->tv_sec - now.tv_sec) * 1000000000LL + (until->tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    left->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return true;
}

// A signal must not leave the lock half taken: an interrupted operation is retried (without
// that, one interrupted lock would go on unlocked and its unlock would leave the semaphore
// at 2, letting two processes write at once).
bool semaphoreStep(short delta, const struct timespec* until) {
    const int id = g_semId.load(std::memory_order_relaxed);
    if (id == -1) return true;
    struct sembuf op = {0, delta, SEM_UNDO};
    for (;;) {
        struct timespec left;
        if (until && !timeLeft(until, &left)) return false;
        if (semtimedop(id, &op, 1, until ? &left : nullptr) == 0) return true;
        if (errno == EINTR || errno == EAGAIN) continue;
        return true;  // the set is gone: write as without one
    }
}

}  // namespace

ElogErrCode elog_file_port_init(int key) {
    int id = createSemaphore(static_cast<key_t>(key));
    if (id == -2) id = openSemaphore(static_cast<key_t>(key));
    g_semId.store(id < 0 ? -1 : id);
    return ELOG_NO_ERR;
}

bool elog_file_port_lock_until(const struct timespec* until) { return semaphoreStep(-1, until); }

void elog_file_port_lock(void) { semaphoreStep(-1, nullptr); }

void elog_file_port_unlock(void) { semaphoreStep(1, nullptr); }

bool elog_file_port_shared(void) { return g_semId.load(std::memory_order_relaxed) != -1; }

void elog_file_port_deinit(void) {}
