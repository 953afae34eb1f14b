// Bytes for a trace reader through a pipe, as --replay - reads standard input: a thread
// writes them and closes its end, so that an input larger than the pipe's buffer never
// blocks the test. A reader that stops early closes its end: the writer then gets EPIPE
// instead of the SIGPIPE that would end the test program.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tools {

class PipeFeed {
public:
    explicit PipeFeed(std::string bytes) : m_bytes(std::move(bytes)) {
        if (pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
        m_writer = std::thread([this] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            for (size_t done = 0; m_fds[1] >= 0 && done < m_bytes.size();) {
                const ssize_t n = write(m_fds[1], m_bytes.data() + done, m_bytes.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            if (m_fds[1] >= 0) close(m_fds[1]);
        });
    }
    ~PipeFeed() { m_writer.join(); }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    // The end to read, for the reader to take over and close.
    int readEnd() const { return m_fds[0]; }

private:
    std::string m_bytes;
    int m_fds[2];
    std::thread m_writer;
};

}  // namespace tools
