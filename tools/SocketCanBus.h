// A real CAN interface through a raw SocketCAN socket (--iface can0).
//
// The kernel's struct can_frame keeps the extended-frame flag in bit 31 of can_id
// (CAN_EFF_FLAG), the same bit the plug-in's slot identifier uses for it, so the conversion
// is a copy of the identifier and the flag:
//
//   CanFrame{id 0x000B0010, extended}  <->  can_id 0x800B0010, can_dlc 2
//   CanFrame{id 0x7F0, standard}       <->  can_id 0x000007F0, can_dlc 8
#pragma once

#include <linux/can.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "Bus.h"
#include "TraceReader.h"

namespace tools {

inline struct can_frame toKernelFrame(const CanFrame& f) {
    struct can_frame k;
    std::memset(&k, 0, sizeof k);
    k.can_id = f.extended ? (f.id & CAN_EFF_MASK) | CAN_EFF_FLAG : f.id & CAN_SFF_MASK;
    k.can_dlc = f.len > 8 ? 8 : f.len;
    std::memcpy(k.data, f.data, k.can_dlc);
    return k;
}

// False for frames this bus never carries: remote and error frames.
inline bool fromKernelFrame(const struct can_frame& k, CanFrame& f) {
    if (k.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) return false;
    f = CanFrame();
    f.extended = (k.can_id & CAN_EFF_FLAG) != 0;
    f.id = k.can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    f.len = k.can_dlc > 8 ? 8 : k.can_dlc;
    std::memcpy(f.data, k.data, f.len);
    return true;
}

// A raw CAN socket bound to `iface` that delivers error frames and CAN FD frames as well, so
// that they can be counted; -1 with a message naming the interface.
int openCanSocket(const std::string& iface, std::string& error);

enum class KernelRead { Classic, Other, Nothing };

// One frame from a raw CAN socket (or a descriptor that carries struct can_frame records):
// Classic with the frame in `frame`; Other for a remote, error or CAN FD frame, counted in
// `skipped`; Nothing when the read failed (errno says why). With `at`, the instant the kernel
// received it (the socket's SO_TIMESTAMP, else now); with `direction`, 'T' for a frame sent
// from this machine (looped back to other sockets, as candump -x marks it), else 'R'.
KernelRead readKernelFrame(int fd, CanFrame& frame, SkippedFrames& skipped, struct timeval* at = nullptr,
                           char* direction = nullptr);

class SocketCanBus : public Bus {
public:
    ~SocketCanBus() override;
    // Opens and binds the raw socket; false with a message naming the interface.
    bool open(const std::string& iface, std::string& error);
    // Takes over a descriptor that carries whole struct can_frame records already (a
    // socketpair in the tests); `name` stands for the interface in messages.
    void adopt(int fd, const std::string& name);

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    int discardPending(std::vector<CanFrame>* discarded) override;
    std::string lastError() const override { return m_error; }
    // Remote, error and CAN FD frames received and passed over.
    const SkippedFrames& skipped() const { return m_skipped; }

private:
    int m_fd = -1;
    std::string m_iface;
    std::string m_error;
    SkippedFrames m_skipped;
};

}  // namespace tools
