/*
 * Carries frames between the host and a CAN interface over a raw socket, and supplies the socket
 * opening and frame reading as free functions. The descriptor comes from open or adopt, and the
 * destructor closes it. readKernelFrame sorts what it reads into classic, other and nothing;
 * receive repeats it until a classic frame or the deadline, and discardPending drains the socket
 * through receive.
 */
#include "SocketCanBus.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

SocketCanBus::~SocketCanBus() {
    if (m_fd >= 0) ::close(m_fd);
}

int openCanSocket(const std::string& iface, std::string& error) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        error = "cannot open a CAN socket: " + std::string(std::strerror(errno)) +
                " (is the can_raw kernel module loaded?)";
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // ifr was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated
    // whatever its length.
    std::strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        error = "no CAN interface " + iface + ": " + std::strerror(errno) +
                " (check `ip link show " + iface + "`)";
        ::close(fd);
        return -1;
    }
    // Not every kernel has CAN FD; without it no such frame arrives to be counted.
    const can_err_mask_t errors = CAN_ERR_MASK;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    const int fdFrames = 1;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &fdFrames, sizeof fdFrames);
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        error = "cannot bind to " + iface + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

KernelRead readKernelFrame(int fd, CanFrame& frame, SkippedFrames& skipped, struct timeval* at, char* direction) {
    // A CAN FD frame is the larger record; a classic one shares its first bytes' layout.
    struct canfd_frame k;
    struct iovec iov = {&k, sizeof k};
    char control[CMSG_SPACE(sizeof(struct timeval))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Cleared so that a read that ends without a system error, such as one of zero bytes, returns
    // Nothing with errno 0 instead of a stale code.
    errno = 0;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n == ssize_t(CANFD_MTU)) {
        ++skipped.canFd;
        return KernelRead::Other;
    }
    if (n != ssize_t(CAN_MTU)) return KernelRead::Nothing;
    struct can_frame classic;
    std::memcpy(&classic, &k, sizeof classic);
    // Error frames are taken out first: fromKernelFrame refuses them as well as remote ones, so a
    // refusal below can only mean a remote frame.
    if (classic.can_id & CAN_ERR_FLAG) {
        ++skipped.error;
        return KernelRead::Other;
    }
    if (!fromKernelFrame(classic, frame)) {
        ++skipped.remote;
        return KernelRead::Other;
    }
    if (at) {
        // The present time stands until a SO_TIMESTAMP control message, if the socket delivers
        // one, overwrites it.
        gettimeofday(at, nullptr);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) std::memcpy(at, CMSG_DATA(c), sizeof *at);
    }
    if (direction) *direction = (msg.msg_flags & MSG_DONTROUTE) ? 'T' : 'R';
    return KernelRead::Classic;
}

bool SocketCanBus::open(const std::string& iface, std::string& error) {
    m_iface = iface;
    m_fd = openCanSocket(iface, error);
    return m_fd >= 0;
}

void SocketCanBus::adopt(int fd, const std::string& name) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
    m_iface = name;
}

bool SocketCanBus::send(const CanFrame& frame) {
    const struct can_frame k = toKernelFrame(frame);
    if (::write(m_fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) {
        m_error = "write to " + m_iface + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SocketCanBus::receive(CanFrame& frame, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each pass, so skipped frames don't extend the wait. The cast drops
        // fractions: 1.9 ms left polls for 1 ms, and a past deadline gives a zero timeout, which
        // still picks up a waiting frame.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd p = {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (ready <= 0) return false;
        const KernelRead r = readKernelFrame(m_fd, frame, m_skipped);
        if (r == KernelRead::Nothing) return false;
        if (r == KernelRead::Classic) return true;
    }
}

int SocketCanBus::discardPending(std::vector<CanFrame>* discarded) {
    int n = 0;
    CanFrame f;
    // A deadline of now makes receive poll without waiting. Remote, error and CAN FD frames met on
    // the way go to m_skipped, not into n.
    while (receive(f, Clock::now())) {
        if (discarded) discarded->push_back(f);
        ++n;
    }
    return n;
}

}  // namespace tools
