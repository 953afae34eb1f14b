// Lock port of the file sink: one System V semaphore shared by every process that writes the
// log file. Its value is 1 when free. The set outlives the processes, so a later process finds
// it and uses it; the undo flag hands the lock back when a process dies while holding it.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "elog_file.h"
#include "elog_port_config.h"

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

std::atomic<bool> g_givenUp{false};
constexpr long kLockSliceNs = 50L * 1000 * 1000;  // how soon a wait notices the give-up

// A signal must not leave the lock half taken: an interrupted operation is retried (without
// that, one interrupted lock would go on unlocked and its unlock would leave the semaphore
// at 2, letting two processes write at once). The wait for the lock goes in slices so that a
// process that is ending can stop waiting; false then.
bool semaphoreStep(short delta) {
    const int id = g_semId.load(std::memory_order_relaxed);
    if (id == -1) return true;
    struct sembuf op = {0, delta, SEM_UNDO};
    for (;;) {
        struct timespec slice = {0, kLockSliceNs};
        if (semtimedop(id, &op, 1, delta < 0 ? &slice : nullptr) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return true;  // the set is gone: write as without one
        if (g_givenUp.load(std::memory_order_relaxed)) return false;
    }
}

}  // namespace

ElogErrCode elog_file_port_init(void) {
    const key_t key = static_cast<key_t>(elog_port_config().semKey);
    int id = createSemaphore(key);
    if (id == -2) id = openSemaphore(key);
    g_semId.store(id < 0 ? -1 : id);
    return ELOG_NO_ERR;
}

void elog_file_port_lock(void) {
    while (!semaphoreStep(-1)) {
    }
}

bool elog_file_port_lock_unless_given_up(void) { return semaphoreStep(-1); }

void elog_file_port_give_up(void) { g_givenUp.store(true); }

void elog_file_port_unlock(void) { semaphoreStep(1); }

void elog_file_port_deinit(void) {}
