/*
 * Turns a CAN socket into a stream of trace frames. next waits in short polls so that the stop
 * callback is asked between them, reads through readKernelFrame, and fills in time, interface and
 * running number; frames of other kinds are counted and the wait goes on. An error is kept and
 * ends later calls at once.
 */
#include "SocketCanSource.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SocketCanBus.h"

namespace tools {

namespace {

constexpr int kStopCheckMs = 100;

}  // namespace

SocketCanSource::~SocketCanSource() {
    if (m_fd >= 0) ::close(m_fd);
}

bool SocketCanSource::open(const std::string& iface, std::string& error) {
    m_iface = iface;
    m_fd = openCanSocket(iface, error);
    if (m_fd < 0) return false;
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);  // else the time of the read
    return true;
}

void SocketCanSource::adopt(int fd, const std::string& name) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_iface = name;
}

bool SocketCanSource::next(TraceFrame& frame) {
    while (m_error.empty()) {
        if (m_stop && m_stop()) return false;
        struct pollfd p = {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kStopCheckMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            m_error = m_iface + ": cannot wait for frames: " + std::strerror(errno);
            return false;
        }
        if (ready == 0) continue;
        LogLine& line = frame.line;
        struct timeval at;
        const KernelRead r = readKernelFrame(m_fd, line.frame, m_skipped, &at, &line.direction);
        if (r == KernelRead::Other) continue;
        if (r == KernelRead::Nothing) {
            if (errno == EINTR) continue;
            // errno 0 here means the read ended without a system error, for example zero bytes
            // from a peer that closed its end.
            m_error = m_iface + ": cannot read a frame: " +
                      (errno ? std::string(std::strerror(errno)) : std::string("the interface went away"));
            return false;
        }
        line.seconds = at.tv_sec;
        line.micros = int32_t(at.tv_usec);
        line.iface = m_iface;
        line.kind = FrameKind::Classic;
        // Numbers the delivered frames from 1; those passed over take no number.
        frame.lineNumber = ++m_frames;
        return true;
    }
    return false;
}

}  // namespace tools
