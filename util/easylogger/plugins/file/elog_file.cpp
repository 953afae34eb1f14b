// File sink: appends every piece of output to one log file shared by all processes that use
// the plugin, rotating it to ".0" ... ".N-1" once it has grown past the size limit.
//
// Two locks guard a write: the System V semaphore, which serialises the processes, and then a
// process-local mutex, so that threads of one process never share the FILE while it is being
// rotated (the semaphore alone would not protect them once it could not be obtained). The
// semaphore comes first: a thread that waits for another process's write then holds no lock
// of this process, so a fork (whose handler takes the mutex) never waits for other processes,
// nor for a lock its own caller holds.
#include "elog_file.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "elog_port_config.h"

namespace {

pthread_mutex_t g_fileMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_initialized = false;

// Guarded by g_fileMutex. Plain data: the drain thread may still write while the process
// exits and static objects are destroyed.
FILE* g_file = nullptr;
char g_path[PATH_MAX] = "";
size_t g_maxSize = 0;
int g_maxRotate = 0;
time_t g_checkedSecond = 0;  // when the open file was last compared with the base path

bool fileExists(const std::string& name) {
    FILE* probe = std::fopen(name.c_str(), "r");
    if (!probe) return false;
    std::fclose(probe);
    return true;
}

std::string rotatedName(int n) { return std::string(g_path) + "." + std::to_string(n); }

// The base file in mode "a+", unbuffered: every write is then one append of the whole text
// by the kernel. A buffered stream splits a text at the buffer's block boundaries into two
// appends, and a process writing without the file lock (the semaphore could not be
// obtained) could land between them and tear both lines.
FILE* openBase() {
    FILE* file = std::fopen(g_path, "a+");
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void closeFile() {
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

// Whether the open file is still the one under the base path. When another process has
// rotated, our handle points at what is now ".0" (or a file already deleted): writing on
// through it would grow that file, rotate again from its size, and lose our lines with the
// oldest file.
bool isBaseFile(FILE* file) {
    struct stat open, named;
    return fstat(fileno(file), &open) == 0 && stat(g_path, &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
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
// false when a rename failed, and then the caller skips its write.
bool rotate() {
    closeFile();
    bool done = true;
    for (int n = g_maxRotate - 1; n >= 0; --n) {
        const std::string source = n > 0 ? rotatedName(n - 1) : std::string(g_path);
        const std::string target = rotatedName(n);
        if (fileExists(target)) std::remove(target.c_str());
        if (fileExists(source) && std::rename(source.c_str(), target.c_str()) != 0) {
            done = false;
            break;
        }
    }
    g_file = openBase();
    return done;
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

// One size check and write, as for a single line: the number of bytes written (0 when the
// file is skipped: it cannot be opened, or its rotation failed), or -1 to look again (the
// file was reopened or rotated).
long writeSome(const char* log, size_t size) {
    // The file could not be opened before (its directory was missing, say): try again, so that
    // the file picks up once the fault has gone. The console has the line either way.
    if (!g_file && g_path[0]) g_file = openBase();
    if (!g_file) return 0;
    // Another process may have written or rotated since our last write: the size is that of
    // the file as it is now. Every write is flushed, so the stream holds no bytes of its own
    // and the descriptor's end is the file's. (fseek to the end of an "a+" stream would read
    // the file's last block back into the stream first.)
    const off_t end = lseek(fileno(g_file), 0, SEEK_END);
    const bool overLimit = end > 0 && static_cast<unsigned long>(end) > g_maxSize;
    if ((overLimit || identityCheckDue()) && !isBaseFile(g_file)) {
        // Another process rotated since our last write: go on in the new base file.
        closeFile();
        return -1;
    }
    if (overLimit) return rotate() ? -1 : 0;
    const size_t n = linesBeforeLimit(log, size, static_cast<unsigned long>(end < 0 ? 0 : end));
    std::fwrite(log, 1, n, g_file);
    if (std::fflush(g_file) != 0) std::clearerr(g_file);
    return static_cast<long>(n);
}

}  // namespace

ElogErrCode elog_file_init(void) {
    if (g_initialized) return ELOG_NO_ERR;
    g_initialized = true;
    elog_file_port_init();
    const ElogPortConfig& config = elog_port_config();
    elog_file_config(config.filePath, config.fileMaxSize, config.fileMaxRotate);
    return ELOG_NO_ERR;
}

void elog_file_config(const char* path, size_t max_size, int max_rotate) {
    elog_file_port_lock();
    pthread_mutex_lock(&g_fileMutex);
    closeFile();
    std::snprintf(g_path, sizeof g_path, "%s", path ? path : "");
    g_maxSize = max_size;
    g_maxRotate = max_rotate;
    // A missing directory leaves the file closed; every write tries again.
    if (g_path[0]) g_file = openBase();
    pthread_mutex_unlock(&g_fileMutex);
    elog_file_port_unlock();
}

void elog_file_write(const char* log, size_t size) {
    if (!elog_file_port_lock_unless_given_up()) return;
    pthread_mutex_lock(&g_fileMutex);
    // A few rounds at most: a reopen or a rotation, then the writes of the lines that fit.
    for (int look = 0; size > 0 && look < 8;) {
        const long n = writeSome(log, size);
        if (n == 0) break;
        if (n < 0) {
            ++look;
            continue;
        }
        log += n;
        size -= static_cast<size_t>(n);
    }
    pthread_mutex_unlock(&g_fileMutex);
    elog_file_port_unlock();
}

void elog_file_deinit(void) {
    pthread_mutex_lock(&g_fileMutex);
    closeFile();
    pthread_mutex_unlock(&g_fileMutex);
    elog_file_port_deinit();
}

void elog_file_lock_local(void) { pthread_mutex_lock(&g_fileMutex); }

void elog_file_unlock_local(void) { pthread_mutex_unlock(&g_fileMutex); }
