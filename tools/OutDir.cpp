/*
 * Keeps what the plug-in prints and logs in one output directory. OutDir::open() creates the
 * directory, removes an earlier run's files and holds a descriptor, through which files are then
 * reached by name; copyPluginLog() brings the log file over once it has stopped growing.
 * PluginStdout points a given descriptor at a file or a waiting FIFO there, and rotate() swaps in
 * a new file when the size limit is reached. Functions that can fail return false and describe the
 * failure in error.
 */
#include "OutDir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tools {

namespace {

std::string why() { return std::strerror(errno); }

std::string rotated(const std::string& name, int k) { return name + "." + std::to_string(k); }

// Every file the host writes into the directory.
std::vector<std::string> runFiles() {
    // OutDir::open() deletes exactly these names, so a new output file has to be listed here or an
    // old copy survives into the next run.
    std::vector<std::string> names = {kPluginStdoutName, rotated(kPluginStdoutName, 1), kPluginLogName};
    for (int k = 0; k < kPluginLogRotations; ++k) names.push_back(rotated(kPluginLogName, k));
    return names;
}

// Creates each prefix in turn: "a/b" makes "a", then "a/b". The empty prefix before a leading
// slash is skipped. EEXIST passes even for a plain file, which the O_DIRECTORY open that follows
// then refuses.
bool makeDirs(const std::string& path) {
    std::string sofar;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!sofar.empty() && ::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) sofar += path[i];
    }
    return true;
}

// A symbolic link is not followed, so a link to a FIFO does not count as one and is unlinked like
// a plain file.
bool isFifo(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode);
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Succeeds only when the source was read to its end and every byte written. After a failure part
// way through, the incomplete copy stays in place.
bool copyInto(const std::string& from, int dir, const std::string& name, std::string& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = from + ": cannot read it for the copy: " + why();
        return false;
    }
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        // The message is built before close(), which may overwrite errno.
        error = name + ": cannot create the copy of " + from + ": " + why();
        ::close(in);
        return false;
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0) {
        // write() may take less than it was given: if 40000 of 65536 bytes went out, the next
        // round sends the remaining 25536.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, size_t(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (!ok || n < 0) error = name + ": the copy of " + from + " is incomplete: " + why();
    ::close(in);
    // Some file systems report a failed write only on close, so its result counts too, unless an
    // earlier error is already being reported.
    if (::close(out) != 0 && ok) {
        error = name + ": the copy of " + from + " is incomplete: " + why();
        ok = false;
    }
    return ok && n == 0;
}

}  // namespace

OutDir::~OutDir() {
    if (m_fd >= 0) ::close(m_fd);
}

bool OutDir::open(const std::string& path, std::string& error) {
    if (!makeDirs(path) || (m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        error = path + ": cannot create the output directory: " + why();
        return false;
    }
    char real[PATH_MAX];
    // The absolute path keeps messages and the reported log path valid wherever they are read; the
    // path as given serves if it cannot be resolved.
    m_path = ::realpath(path.c_str(), real) ? real : path;
    for (const std::string& name : runFiles()) {
        if (name == kPluginStdoutName && isFifo(m_fd, name)) continue;  // someone reads it live
        if (::unlinkat(m_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            error = m_path + "/" + name + ": cannot remove the earlier run's file: " + why();
            return false;
        }
    }
    return true;
}

bool OutDir::copyPluginLog(std::string& copied, std::string& error) const {
    const std::string log = std::string(kPluginLogDir) + "/" + kPluginLogName;
    off_t last = sizeOf(log);
    // Waits until the size has stayed the same for 4 looks in a row, 50 ms apart: at least 200 ms,
    // and at most 60 looks or about 3 s. A missing file has size -1 throughout and counts as
    // steady.
    for (int i = 0, still = 0; i < 60 && still < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const off_t now = sizeOf(log);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    copied.clear();
    // No log is not an error: the result is true, and the empty copied tells the caller.
    if (last < 0) return true;
    if (!copyInto(log, m_fd, kPluginLogName, error)) return false;
    for (int k = 0; k < kPluginLogRotations; ++k) {
        const std::string from = rotated(log, k);
        if (sizeOf(from) >= 0 && !copyInto(from, m_fd, rotated(kPluginLogName, k), error)) return false;
    }
    copied = m_path + "/" + kPluginLogName;
    return true;
}

PluginStdout::PluginStdout(int dirFd, int target, off_t limit)
    : m_dir(dirFd), m_target(target), m_limit(limit) {}

bool PluginStdout::putInPlace(std::string& error) {
    const int fd = ::openat(m_dir, kPluginStdoutName, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // dup2 swaps the file under the plug-in between two of its writes; none is lost or split.
    if (fd < 0 || ::dup2(fd, m_target) < 0) {
        error = std::string(kPluginStdoutName) + ": cannot take the plug-in's standard output: " + why();
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// A FIFO left at the file's place takes the plug-in's lines as they come, for a reader that
// is there already (opened without waiting, so a FIFO nobody reads is an error, not a hang).
// It is never rotated, and what passes through it cannot be read back.
bool PluginStdout::takeFifo(std::string& error) {
    const int fd = ::openat(m_dir, kPluginStdoutName, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(kPluginStdoutName) + ": a FIFO that no process reads: " + why();
        return false;
    }
    // Only the open must not wait. With O_NONBLOCK left on, the plug-in's writes would fail with
    // EAGAIN when the pipe is full; dup2 shares the flags, so clearing them here covers m_target.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::dup2(fd, m_target) < 0) {
        error = std::string(kPluginStdoutName) + ": cannot take the plug-in's standard output: " + why();
        ::close(fd);
        return false;
    }
    ::close(fd);
    m_fifo = true;
    return true;
}

// OutDir::open() has to run first: it removes an old plain file but leaves a FIFO, and that
// decides the branch here.
bool PluginStdout::open(std::string& error) {
    return isFifo(m_dir, kPluginStdoutName) ? takeFifo(error) : putInPlace(error);
}

// A line reads "W/can_tulk [2024-05-06 07:08:09.123456] message": the message follows the
// time stamp. The start of the file is enough: the plug-in warns as it sets up its logging.
std::string PluginStdout::warning(const std::string& message) const {
    if (m_fifo) return std::string();
    constexpr size_t kLooked = 65536;
    std::string text(kLooked, '\0');
    const int fd = ::openat(m_dir, kPluginStdoutName, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, &text[0], kLooked) : -1;
    if (fd >= 0) ::close(fd);
    text.resize(n > 0 ? size_t(n) : 0);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t stamp = line.find("] ");
        // The message is compared as a prefix, so text after it in the line does not matter. A "]
        // " was found, so stamp + 2 is at most the line's length and compare() cannot throw.
        if (line.compare(0, 2, "W/") == 0 && stamp != std::string::npos && line.compare(stamp + 2, message.size(), message) == 0)
            return line;
    }
    return std::string();
}

// The limit is checked only when this is called, so the file can grow past it between calls. A
// FIFO, a failing fstat and a file below the limit all count as nothing to do.
bool PluginStdout::rotate(std::string& error) {
    struct stat st;
    if (m_fifo || ::fstat(m_target, &st) != 0 || st.st_size < m_limit) return true;
    const std::string older = rotated(kPluginStdoutName, 1);
    // Renaming replaces an older ".1", so two files exist at most. Until putInPlace() switches the
    // descriptor, the plug-in goes on writing into the renamed file.
    if (::renameat(m_dir, kPluginStdoutName, m_dir, older.c_str()) != 0) {
        error = std::string(kPluginStdoutName) + ": cannot move it to " + older + ": " + why();
        return false;
    }
    ++m_rotations;
    return putInPlace(error);
}

}  // namespace tools
