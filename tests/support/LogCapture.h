// Captures what the plug-in writes to standard output while it is alive, so that tests can
// compare log lines byte for byte. Info lines are written by the logging thread, so the
// capture waits for the asynchronous buffer to drain before it reads.
//
// Also the outputs that take nothing, as the logging meets them in the field: a console that
// is a full pipe nobody reads (FullConsole), and the log file's semaphore held by another
// process that is stopped, or taken by one that died without the undo flag (LockPeer).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileContents.h"
#include "util/easylogger/inc/elog.h"

// Whole lines of a text, without their "\n"; a last line without one is kept as it is.
inline std::vector<std::string> splitLines(const std::string& all) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\n') {
            out.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) out.push_back(all.substr(start));
    return out;
}

class LogCapture {
public:
    LogCapture() {
        elog_flush();
        std::fflush(stdout);
        char tmpl[] = "/tmp/can_tulk_capture_XXXXXX";
        fd_ = mkstemp(tmpl);
        if (fd_ >= 0) unlink(tmpl);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~LogCapture() {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines as written, without their "\n".
    std::vector<std::string> lines() {
        stop();
        return splitLines(sofar());
    }

    // What has been written so far, without stopping the capture.
    std::string sofar() const { return fileContents(fd_); }

    // The message part of every line, after the "] " that ends the time field.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            const size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

    // Messages of one level ('E', 'W' or 'I') only.
    std::vector<std::string> messages(char level) {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.size() < 2 || line[0] != level || line[1] != '/') continue;
            const size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

private:
    void stop() {
        if (saved_ < 0) return;
        elog_flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

    int fd_ = -1;
    int saved_ = -1;
};

// Standard output as a pipe that is full and that nobody reads: a write to it would block.
// read() starts a reader that takes everything from then on; text() puts standard output
// back and returns what the logging wrote (the filler left out). The pipe's own flags are
// the test's; the logging must not touch them (flags() shows them).
class FullConsole {
public:
    FullConsole() {
        std::fflush(stdout);
        if (pipe(fds_) != 0) std::abort();
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, '.');
        for (ssize_t n; (n = write(fds_[1], chunk.data(), chunk.size())) > 0;) filled_ += static_cast<size_t>(n);
        fcntl(fds_[1], F_SETFL, 0);
        saved_ = dup(STDOUT_FILENO);
        dup2(fds_[1], STDOUT_FILENO);
    }
    ~FullConsole() { text(); }
    FullConsole(const FullConsole&) = delete;
    FullConsole& operator=(const FullConsole&) = delete;

    static bool takesNothing() {
        struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        return poll(&out, 1, 0) == 0;
    }
    static int flags() { return fcntl(STDOUT_FILENO, F_GETFL); }

    void read() {
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
                std::lock_guard<std::mutex> hold(mutex_);
                bytes_.append(chunk, static_cast<size_t>(n));
            }
        });
    }

    // What the reader has taken so far, the filler left out.
    std::string sofar() {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_.size() > filled_ ? bytes_.substr(filled_) : std::string();
    }

    std::string text() {
        if (saved_ >= 0) {
            read();
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            close(fds_[1]);
            reader_.join();
            close(fds_[0]);
        }
        return sofar();
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    size_t filled_ = 0;
    std::mutex mutex_;
    std::string bytes_;
    std::thread reader_;
};

// Another process that holds the log file's semaphore (key `key`) and is stopped, as a
// process held in a debugger or by SIGSTOP would hold it; the destructor kills it, and the
// undo flag gives the lock back. With `undo` false it takes the lock as a process that died
// without the undo flag did: the semaphore stays taken until the test frees it.
class LockPeer {
public:
    explicit LockPeer(int key, bool undo = true) : id_(semget(key, 1, 0)) {
        if (id_ < 0) return;
        if (!undo) {
            struct sembuf down = {0, -1, 0};
            held_ = semop(id_, &down, 1) == 0;
            return;
        }
        int ready[2];
        if (pipe(ready) != 0) return;
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            struct sembuf down = {0, -1, SEM_UNDO};
            if (semop(id_, &down, 1) != 0) _exit(1);
            if (write(ready[1], "h", 1) != 1) _exit(1);
            raise(SIGSTOP);
            pause();
            _exit(0);
        }
        char c;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        int status = 0;
        if (held_) waitpid(pid_, &status, WUNTRACED);  // stopped, holding the lock
        close(ready[0]);
        close(ready[1]);
    }
    ~LockPeer() { release(); }
    LockPeer(const LockPeer&) = delete;
    LockPeer& operator=(const LockPeer&) = delete;

    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        held_ = false;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        } else {
            struct sembuf up = {0, 1, 0};
            semop(id_, &up, 1);
        }
    }

private:
    int id_;
    pid_t pid_ = -1;
    bool held_ = false;
};
