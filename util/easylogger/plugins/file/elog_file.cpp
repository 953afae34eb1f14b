// File sink: appends every piece of output to one log file shared by all processes that use
// the plug-in, rotating it to ".0" ... ".N-1" once it has grown past the size limit.
//
// Two locks guard a write: a process-local mutex, so that threads of one process never share
// the FILE while it is being rotated (the semaphore alone would not protect them once it could
// not be obtained), and the System V semaphore, which serialises the processes.
#include "elog_file.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "elog_port_config.h"

namespace {

pthread_mutex_t g_fileMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_initialized = false;

// Guarded by g_fileMutex. The logging thread writes until the process ends, after static
// objects have been destroyed, so the path is never destroyed.
FILE* g_file = nullptr;
std::string& g_path = *new std::string;
size_t g_maxSize = 0;
int g_maxRotate = 0;

bool fileExists(const std::string& name) {
    FILE* probe = std::fopen(name.c_str(), "r");
    if (!probe) return false;
    std::fclose(probe);
    return true;
}

std::string rotatedName(int n) { return g_path + "." + std::to_string(n); }

// The base file in mode "a+", unbuffered: every write is then one append of the whole text
// by the kernel. A buffered stream splits a text at the buffer's block boundaries into two
// appends, and a process writing without the file lock (the semaphore could not be
// obtained) could land between them and tear both lines.
FILE* openBase() {
    FILE* file = std::fopen(g_path.c_str(), "a+");
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Whether the open file is still the one under the base path. When another process has
// rotated, our handle points at what is now ".0" (or a file already deleted): writing on
// through it would grow that file, rotate again from its size, and lose our lines with the
// oldest file.
bool isBaseFile(FILE* file) {
    struct stat open, named;
    return fstat(fileno(file), &open) == 0 && stat(g_path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// base -> .0 -> .1 ... -> .N-1, the oldest deleted. The base file is opened again in any case;
// false when a rename failed, and then the caller skips its write.
bool rotate() {
    std::fclose(g_file);
    g_file = nullptr;
    bool done = true;
    for (int n = g_maxRotate - 1; n >= 0; --n) {
        const std::string source = n > 0 ? rotatedName(n - 1) : g_path;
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
    pthread_mutex_lock(&g_fileMutex);
    if (g_file) {
        std::fclose(g_file);
        g_file = nullptr;
    }
    elog_file_port_lock();
    g_path = path ? path : "";
    g_maxSize = max_size;
    g_maxRotate = max_rotate;
    // A missing directory leaves the file closed; every write tries again.
    if (!g_path.empty()) g_file = openBase();
    elog_file_port_unlock();
    pthread_mutex_unlock(&g_fileMutex);
}

void elog_file_write(const char* log, size_t size) {
    pthread_mutex_lock(&g_fileMutex);
    elog_file_port_lock();
    // Another process rotated since our last write: go on in the new base file.
    if (g_file && !isBaseFile(g_file)) {
        std::fclose(g_file);
        g_file = nullptr;
    }
    // The file could not be opened before (its directory was missing, say): try again, so that
    // the file picks up once the fault has gone. The console has the line either way.
    if (!g_file && !g_path.empty()) g_file = openBase();
    if (g_file) {
        // Another process may have written or rotated since our last write: the size is
        // that of the file as it is now.
        // Every write is flushed, so the stream holds no bytes of its own and the descriptor's
        // end is the file's. (fseek to the end of an "a+" stream would read the file's last
        // block back into the stream first.)
        const off_t end = lseek(fileno(g_file), 0, SEEK_END);
        const long fileSize = static_cast<long>(end);
        bool writable = true;
        if (fileSize > 0 && static_cast<unsigned long>(fileSize) > g_maxSize) writable = rotate();
        if (writable && g_file) {
            std::fwrite(log, 1, size, g_file);
            if (std::fflush(g_file) != 0) std::clearerr(g_file);
        }
    }
    elog_file_port_unlock();
    pthread_mutex_unlock(&g_fileMutex);
}

void elog_file_deinit(void) {
    pthread_mutex_lock(&g_fileMutex);
    if (g_file) {
        std::fclose(g_file);
        g_file = nullptr;
    }
    pthread_mutex_unlock(&g_fileMutex);
    elog_file_port_deinit();
}
