// Captures what the plug-in writes to standard output while it is alive, so that tests can
// compare log lines byte for byte. Info lines are written by the logging thread, so the
// capture waits for the asynchronous buffer to drain before it reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elog.h"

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
        std::string all;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd_, chunk, sizeof chunk, at)) > 0) {
            all.append(chunk, static_cast<size_t>(n));
            at += n;
        }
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
