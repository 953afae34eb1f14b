/*
 * Carries frames over a raw CAN socket, one whole kernel record per read or write, converted by
 * the header's two inline functions. Either open or adopt must supply the descriptor before frames
 * can flow, and the destructor closes it. A failed send leaves its reason in m_error, while
 * receive returns false alike for a time-out and a read error.
 */
#include "SocketCanBus.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tools {

SocketCanBus::~SocketCanBus() {
    if (m_fd >= 0) ::close(m_fd);
}

bool SocketCanBus::open(const std::string& iface, std::string& error) {
    m_iface = iface;
    m_fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (m_fd < 0) {
        error = "cannot open a CAN socket: " + std::string(std::strerror(errno)) +
                " (is the can_raw kernel module loaded?)";
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // Copying one byte less than the zeroed field holds keeps the name terminated; a longer name
    // is cut.
    std::strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    if (::ioctl(m_fd, SIOCGIFINDEX, &ifr) < 0) {
        error = "no CAN interface " + iface + ": " + std::strerror(errno) +
                " (check `ip link show " + iface + "`)";
        return false;
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        error = "cannot bind to " + iface + ": " + std::strerror(errno);
        return false;
    }
    return true;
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
        // Worked out anew on each pass, so skipped remote and error frames do not extend the wait.
        // A deadline already past polls with 0, which still picks up a frame that is waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd p = {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (ready <= 0) return false;
        struct can_frame k;
        if (::read(m_fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) return false;
        if (fromKernelFrame(k, frame)) return true;
    }
}

int SocketCanBus::discardPending(std::vector<CanFrame>* discarded) {
    int n = 0;
    CanFrame f;
    // A deadline of now makes receive return without waiting, so the loop ends once no data frame
    // is queued.
    while (receive(f, Clock::now())) {
        if (discarded) discarded->push_back(f);
        ++n;
    }
    return n;
}

}  // namespace tools
