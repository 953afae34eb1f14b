// File sink: appends every piece of output to one log file shared by all processes that use
// the plugin, rotating it to ".0" ... ".N-1" once it has grown past the size limit.
//
// Two locks guard a write: the System V semaphore, which serialises the processes, and then
// the writers' mutex of this process, so that its threads never share the descriptor while it
// is being rotated (the semaphore alone would not protect them once it could not be
// obtained). The semaphore comes first, and a caller waits for either only as long as it is
// told.
//
// A write to the file may wait without bound (storage that stalls), so while a drain thread
// runs, it alone writes here (drainWrites), and nothing that a fork needs is held across a
// write: the fork handlers take only the notices' mutex, which is held just to look at them.
// At unload the drain thread may be cancelled in that write; it undoes what it had written of
// it and gives both locks back (cancelledWrite).
//
// The sink's faults are its own to count and to say (elog_file_notice): the lock held by
// another process for a long time, lines that did not reach the file (a full disk, a file
// that cannot be opened or rotated), a file that could not be opened.
#include "elog_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/easylogger/inc/elog_port_signals.h"

namespace {

constexpr char kWhat[] = "the file";
constexpr char kHeldFormat[] = "log file lock (semaphore key 0x%08x) held by another process for %ld.%ld s";
constexpr char kFreeFormat[] = "log file lock (semaphore key 0x%08x) free again after %ld.%ld s";
constexpr char kOpenFailedFormat[] = "cannot open the log file %s: %s";
constexpr char kOpenedFormat[] = "log file %s opened";
constexpr char kNotRegular[] = "Not a regular file";
constexpr size_t kReasonSize = 96;
constexpr int kLooksMax = 8;  // reopens and rotations within one write

pthread_mutex_t g_writeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_noticeMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_initialized = false;

// Guarded by g_writeMutex. Plain data: the drain thread may still write while the process
// exits and static objects are destroyed.
int g_fd = -1;
char g_path[PATH_MAX] = "";
size_t g_maxSize = 0;
int g_maxRotate = 0;
time_t g_checkedSecond = 0;  // when the open file was last compared with the base path
unsigned g_semKey = 0;
long g_configWaitMs = 0;
long g_heldNoticeMs = 0;
ssize_t (*g_write)(int, const void*, size_t) = elog_port_write;
ElogNoticeLine g_noticeLine = nullptr;
int g_writerCancelState = PTHREAD_CANCEL_DISABLE;  // the writer's own, for its write(2)

// What the sink has to say, in the order it arose, guarded by g_noticeMutex.
enum NoticeKind { kHeld, kFree, kLost, kOpenFailed, kOpened };
struct Notice {
    NoticeKind kind;
    long value;  // ms held (kHeld, kFree); lines lost (kLost)
    char reason[kReasonSize];
};
constexpr unsigned kNoticesMax = 8;
Notice g_notices[kNoticesMax];
unsigned g_noticeFirst = 0, g_noticeCount = 0;
std::atomic<bool> g_noticePending{false};

// How long the lock has not been free in time, guarded by g_noticeMutex.
struct timespec g_busySince = {0, 0};
bool g_heldSaid = false;
// Lines that did not reach the file, guarded by g_writeMutex.
unsigned long g_lost = 0;  // lines not written to the file since the last that was
char g_lostReason[kReasonSize] = "";
bool g_openFailSaid = false;

// Called with g_noticeMutex held.
void pushLocked(NoticeKind kind, long value, const char* reason) {
    if (g_noticeCount == kNoticesMax) return;  // as many as a drain round says: drop the newest
    Notice& n = g_notices[(g_noticeFirst + g_noticeCount++) % kNoticesMax];
    n.kind = kind;
    n.value = value;
    std::snprintf(n.reason, sizeof n.reason, "%s", reason ? reason : "");
    g_noticePending.store(true, std::memory_order_release);
}

void push(NoticeKind kind, long value, const char* reason) {
    pthread_mutex_lock(&g_noticeMutex);
    pushLocked(kind, value, reason);
    pthread_mutex_unlock(&g_noticeMutex);
}

long msSince(const struct timespec& since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>((now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000);
}

// The lock was not free in time.
void noteBusy() {
    pthread_mutex_lock(&g_noticeMutex);
    if (g_busySince.tv_sec == 0 && g_busySince.tv_nsec == 0) {
        clock_gettime(CLOCK_MONOTONIC, &g_busySince);
    } else if (!g_heldSaid && msSince(g_busySince) >= g_heldNoticeMs) {
        pushLocked(kHeld, msSince(g_busySince), nullptr);
        g_heldSaid = true;
    }
    pthread_mutex_unlock(&g_noticeMutex);
}

// The lock was taken.
void noteFree() {
    pthread_mutex_lock(&g_noticeMutex);
    if (g_busySince.tv_sec != 0 || g_busySince.tv_nsec != 0) {
        if (g_heldSaid) pushLocked(kFree, msSince(g_busySince), nullptr);
        g_busySince = {0, 0};
        g_heldSaid = false;
    }
    pthread_mutex_unlock(&g_noticeMutex);
}

unsigned long linesIn(const char* text, size_t size) {
    unsigned long n = 0;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\n', size - (p - text))));
         ++p)
        ++n;
    return n;
}

// Lines that will not reach the file, and why ("cannot open it: " and the like, then the
// system's text of the error).
void noteLost(const char* text, size_t size, const char* why, const char* detail) {
    if (size == 0) return;
    g_lost += linesIn(text, size);
    std::snprintf(g_lostReason, sizeof g_lostReason, "%s%s", why, detail);
}

bool fileExists(const char* name) {
    FILE* probe = std::fopen(name, "r");
    if (!probe) return false;
    std::fclose(probe);
    return true;
}

// The base path, and ".n" after it for n >= 0. Made without allocating: a rotation runs with
// the file's locks held, in a host's call too, and must not throw when memory runs out.
struct FileName {
    char text[PATH_MAX + 16];
    explicit FileName(int n) {
        if (n < 0)
            std::snprintf(text, sizeof text, "%s", g_path);
        else
            std::snprintf(text, sizeof text, "%s.%d", g_path, n);
    }
};

// The base file as mode "a+" opens it (read and append, created when absent). Written with
// write(2), unbuffered: every write is then one append of the whole text by the kernel, and
// a process writing without the file lock (the semaphore could not be obtained) cannot land
// inside another process's line.
//
// Only a regular file: a FIFO that nobody reads, a terminal or a device at the path would
// hold its writer without bound (and the open itself, without O_NONBLOCK). Never one of the
// descriptors 0 to 2, which a daemon may have closed: the file would then be its standard
// output too, and get every line twice. Not inherited by what the host executes.
// The descriptor, or -1 with the reason in *why.
int openRegular(const char* path, const char** why) {
    const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = kNotRegular;
        close(fd);
        return -1;
    }
    int usable = fd;
    if (fd <= STDERR_FILENO) {
        usable = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (usable < 0) *why = std::strerror(errno);
        close(fd);
        if (usable < 0) return -1;
    }
    fcntl(usable, F_SETFL, O_APPEND);  // O_NONBLOCK was for the open
    return usable;
}

// 0, or why the base file could not be opened.
const char* openBase() {
    const char* why = nullptr;
    g_fd = openRegular(g_path, &why);
    if (g_fd < 0) {
        if (!g_openFailSaid) push(kOpenFailed, 0, why);
        g_openFailSaid = true;
        return why;
    }
    if (g_openFailSaid) push(kOpened, 0, nullptr);
    g_openFailSaid = false;
    return nullptr;
}

void closeFile() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

// Whether the open file is still the one under the base path. When another process has
// rotated, our descriptor points at what is now ".0" (or a file already deleted): writing on
// through it would grow that file, rotate again from its size, and lose our lines with the
// oldest file.
bool isBaseFile() {
    struct stat open, named;
    return fstat(g_fd, &open) == 0 && stat(g_path, &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// A file that another process rotated has passed the limit (that is why it was rotated), so
// the comparison is needed only for a file above the limit, and once a second for a base
// file that someone removed or renamed by hand.
bool identityCheckDue() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec == g_checkedSecond) return false;
    g_checkedSecond = now.tv_sec;
    return true;
}

// base -> .0 -> .1 ... -> .N-1, the oldest deleted. The base file is opened again in any case;
// 0 when the rotation succeeded, else the errno of the rename that failed (the caller then
// skips its write).
int rotate() {
    closeFile();
    int failed = 0;
    for (int n = g_maxRotate - 1; n >= 0; --n) {
        const FileName source(n - 1);  // the base path for n = 0
        const FileName target(n);
        if (fileExists(target.text)) std::remove(target.text);
        if (fileExists(source.text) && std::rename(source.text, target.text) != 0) {
            failed = errno ? errno : EIO;
            break;
        }
    }
    openBase();
    return failed;
}

// How much of the lines to write into a file of `end` bytes: all of them while it stays
// within the limit, else up to the line during which it passes the limit (the size check
// before each later line then rotates).
size_t linesBeforeLimit(const char* log, size_t size, unsigned long end) {
    if (end + size <= g_maxSize) return size;
    const size_t from = end < g_maxSize ? g_maxSize - end : 0;
    if (from >= size) return size;
    const void* nl = std::memchr(log + from, '\n', size - from);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - log) + 1 : size;
}

// A write that fell short (ENOSPC, EIO, EFBIG, a quota) is cut back to where it began, so
// that no line in the file is cut. Under the semaphore no other process appends meanwhile;
// without one, only when nothing came after our bytes.
void undo(off_t end, size_t written) {
    struct stat st;
    if (!elog_file_port_shared() &&
        !(fstat(g_fd, &st) == 0 && st.st_size == end + static_cast<off_t>(written)))
        return;
    if (ftruncate(g_fd, end) != 0) {
        // nothing better to do: the cut line stays
    }
}

// The write under way, for the drain thread cancelled in it.
struct Appending {
    off_t end;    // where it began
    size_t done;  // bytes of it written so far
};

// The drain thread was cancelled in its write (at unload, the storage not answering): the
// bytes it had written are undone, and the locks go back, so that the process's later
// writes, and the other processes, find the file whole and the lock free.
void cancelledWrite(void* arg) {
    const Appending* a = static_cast<const Appending*>(arg);
    if (a->done > 0) undo(a->end, a->done);
    pthread_mutex_unlock(&g_writeMutex);
    elog_file_port_unlock();
}

// The write itself, the one place where the writer may be cancelled (where its caller lets
// it: the drain thread at unload).
ssize_t writeCancellable(const char* bytes, size_t n, Appending* a) {
    ssize_t w;
    int ignored;
    pthread_cleanup_push(cancelledWrite, a);
    pthread_setcancelstate(g_writerCancelState, &ignored);
    w = g_write(g_fd, bytes, n);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    pthread_cleanup_pop(0);
    return w;
}

// All n bytes at the end of the file, or none of them; 0, or the errno of the failure.
int append(const char* log, size_t n, off_t end) {
    Appending a = {end, 0};
    while (a.done < n) {
        const ssize_t w = writeCancellable(log + a.done, n - a.done, &a);
        if (w > 0) {
            a.done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            const int err = w < 0 ? errno : EIO;
            if (a.done > 0) undo(end, a.done);
            return err;
        }
    }
    return 0;
}

// Lines were written again after some that were not: the count goes into the file right
// after them, in the same hold of the lock, and to the other outputs once it is there. Until
// the file has taken it (a full disk may take some lines and not the next), it stays owed,
// and grows: so the file's notices count every line it missed, as the console's do, and a
// notice is never itself among the lines counted. A file already past its limit takes it
// after the rotation. Without a maker of lines (the sink used alone) it goes to the others.
void noteWritten(off_t end) {
    if (g_lost == 0) return;
    if (g_noticeLine) {
        if (end > static_cast<off_t>(g_maxSize)) return;
        char message[ELOG_LINE_BUF_SIZE];
        const int m = std::snprintf(message, sizeof message, ELOG_LOST_FORMAT, g_lost, kWhat, g_lostReason);
        char line[ELOG_LINE_BUF_SIZE];
        const size_t n = g_noticeLine(line, message, m > 0 ? static_cast<size_t>(m) : 0);
        if (append(line, n, end) != 0) return;
    }
    push(kLost, static_cast<long>(g_lost), g_lostReason);
    g_lost = 0;
}

// One size check and write, as for a single line: the number of bytes done with (written,
// or 0 when the file is skipped: it cannot be opened, its rotation failed, the write
// failed; the lines are counted as lost), or -1 to look again (the file was reopened or
// rotated).
long writeSome(const char* log, size_t size) {
    // The file could not be opened before (its directory was missing, say): try again, so that
    // the file picks up once the fault has gone. The console has the line either way.
    if (g_fd < 0 && g_path[0]) {
        const char* failed = openBase();
        if (failed) {
            noteLost(log, size, "cannot open it: ", failed);
            return 0;
        }
    }
    if (g_fd < 0) return 0;
    // Another process may have written or rotated since our last write: the size is that of
    // the file as it is now.
    const off_t end = lseek(g_fd, 0, SEEK_END);
    const bool overLimit = end > 0 && static_cast<unsigned long>(end) > g_maxSize;
    if ((overLimit || identityCheckDue()) && !isBaseFile()) {
        // Another process rotated since our last write: go on in the new base file.
        closeFile();
        return -1;
    }
    if (overLimit) {
        const int failed = rotate();
        if (failed == 0) return -1;
        noteLost(log, size, "cannot rotate it: ", std::strerror(failed));
        return 0;
    }
    const size_t n = linesBeforeLimit(log, size, static_cast<unsigned long>(end < 0 ? 0 : end));
    const off_t from = end < 0 ? 0 : end;
    const int failed = append(log, n, from);
    if (failed != 0) {
        noteLost(log, size, "", std::strerror(failed));
        return 0;
    }
    noteWritten(from + static_cast<off_t>(n));
    return static_cast<long>(n);
}

size_t fileNotice(char* text, size_t room, unsigned* to) {
    if (!g_noticePending.load(std::memory_order_acquire)) return 0;
    pthread_mutex_lock(&g_noticeMutex);
    int n = 0;
    if (g_noticeCount > 0) {
        const Notice& e = g_notices[g_noticeFirst];
        g_noticeFirst = (g_noticeFirst + 1) % kNoticesMax;
        --g_noticeCount;
        *to = ELOG_NOTICE_OTHERS;
        switch (e.kind) {
            case kHeld:
                n = std::snprintf(text, room, kHeldFormat, g_semKey, e.value / 1000, e.value % 1000 / 100);
                break;
            case kFree:
                n = std::snprintf(text, room, kFreeFormat, g_semKey, e.value / 1000, e.value % 1000 / 100);
                break;
            case kLost:  // in the file already, when the sink can make lines
                *to = g_noticeLine ? ELOG_NOTICE_OTHERS : ELOG_NOTICE_SELF | ELOG_NOTICE_OTHERS;
                n = std::snprintf(text, room, ELOG_LOST_FORMAT, static_cast<unsigned long>(e.value), kWhat,
                                  e.reason);
                break;
            case kOpenFailed:
                n = std::snprintf(text, room, kOpenFailedFormat, g_path, e.reason);
                break;
            case kOpened:
                n = std::snprintf(text, room, kOpenedFormat, g_path);
                break;
        }
    }
    if (g_noticeCount == 0) g_noticePending.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_noticeMutex);
    return n < 0 ? 0 : static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

// The writers' mutex, waited for until `until` at most (null: without bound). Only writers of
// this process hold it (the drain thread, or callers while there is none); a wait for one of
// them that writes to storage that stalls must end as the wait for the semaphore does.
bool lockWriters(const struct timespec* until) {
    if (!until) return pthread_mutex_lock(&g_writeMutex) == 0;
    for (;;) {
        if (pthread_mutex_trylock(&g_writeMutex) == 0) return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until->tv_sec || (now.tv_sec == until->tv_sec && now.tv_nsec >= until->tv_nsec))
            return false;
        struct timespec pause = {0, 1000L * 1000};
        nanosleep(&pause, nullptr);
    }
}

void lockNotices() { pthread_mutex_lock(&g_noticeMutex); }
void unlockNotices() { pthread_mutex_unlock(&g_noticeMutex); }

// The child's faults and notices are its parent's to say. A writer of the parent may have held
// the writers' mutex across the fork: that writer is not in the child.
void afterForkChild() {
    g_noticeFirst = g_noticeCount = 0;
    g_noticePending.store(false);
    g_busySince = {0, 0};
    g_heldSaid = false;
    g_lost = 0;
    g_writeMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_unlock(&g_noticeMutex);
}

void attach(ElogNoticeLine noticeLine) { g_noticeLine = noticeLine; }

}  // namespace

ElogErrCode elog_file_init(const ElogFileSettings& settings) {
    if (g_initialized) return ELOG_NO_ERR;
    g_initialized = true;
    g_semKey = static_cast<unsigned>(settings.semKey);
    g_configWaitMs = settings.lockWaitMs;
    g_heldNoticeMs = settings.lockHeldNoticeMs;
    if (settings.write) g_write = settings.write;
    elog_file_port_init(settings.semKey);
    elog_file_config(settings.path, settings.maxSize, settings.maxRotate);
    return ELOG_NO_ERR;
}

// The settings are stored under the file lock, as every writer reads them; a lock that
// another process holds is waited for as long as a line would wait only: opening the file
// needs no lock (O_APPEND creates and appends atomically) and the first write checks which
// file it is.
void elog_file_config(const char* path, size_t max_size, int max_rotate) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += g_configWaitMs / 1000;
    until.tv_nsec += g_configWaitMs % 1000 * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_nsec -= 1000000000L, ++until.tv_sec;
    const bool locked = elog_file_port_lock_until(&until);
    pthread_mutex_lock(&g_writeMutex);
    closeFile();
    std::snprintf(g_path, sizeof g_path, "%s", path ? path : "");
    g_maxSize = max_size;
    g_maxRotate = max_rotate;
    g_openFailSaid = false;
    // A missing directory leaves the file closed; every write tries again.
    if (g_path[0]) openBase();
    pthread_mutex_unlock(&g_writeMutex);
    if (locked) elog_file_port_unlock();
}

size_t elog_file_write(const char* log, size_t size, const struct timespec* until) {
    // Cancellation only in the write itself (writeCancellable), in the caller's own state.
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    if (!elog_file_port_lock_until(until)) {
        noteBusy();
        pthread_setcancelstate(cancelState, nullptr);
        return 0;
    }
    if (!lockWriters(until)) {
        elog_file_port_unlock();
        pthread_setcancelstate(cancelState, nullptr);
        return 0;
    }
    g_writerCancelState = cancelState;
    noteFree();
    // A few rounds at most: a reopen or a rotation, then the writes of the lines that fit.
    const size_t all = size;
    for (int look = 0; size > 0;) {
        const long n = writeSome(log, size);
        if (n == 0) break;
        if (n < 0) {
            if (++look < kLooksMax) continue;
            noteLost(log, size, "", "other processes kept rotating it");
            break;
        }
        log += n;
        size -= static_cast<size_t>(n);
    }
    g_writerCancelState = PTHREAD_CANCEL_DISABLE;
    pthread_mutex_unlock(&g_writeMutex);
    elog_file_port_unlock();
    pthread_setcancelstate(cancelState, nullptr);
    return all;
}

// Lines the file missed that no write said (the disk stayed full, the process's size limit
// stayed) are said to the other outputs now at least.
void elog_file_deinit(void) {
    pthread_mutex_lock(&g_writeMutex);
    closeFile();
    if (g_lost > 0) push(kLost, static_cast<long>(g_lost), g_lostReason);
    g_lost = 0;
    pthread_mutex_unlock(&g_writeMutex);
    elog_file_port_deinit();
}

namespace {

// Every byte goes to the file, NUL bytes too.
size_t sinkWrite(const char* text, size_t size, const struct timespec* until, unsigned) {
    return elog_file_write(text, size, until);
}

}  // namespace

const ElogSink elog_file_sink = {
    kWhat,
    sinkWrite,
    true,  // in its write(2) only, which it undoes, giving the locks back (cancelledWrite)
    true,  // storage may stall
    fileNotice,
    nullptr,  // unbuffered
    lockNotices,
    unlockNotices,
    afterForkChild,
    elog_file_deinit,
    attach,
};
