// A live SocketCAN interface as a stream of frames (--listen can0), for the decoder: it only
// listens. The class has no way to send and hands out no descriptor, and what takes its
// frames is a FrameSource, which only reads, so no frame of the host can reach the bus
// through it; the plug-in itself builds frames only into buffers the host owns.
//
// Each frame carries the instant the kernel received it and, as `candump -x` marks them, T
// for a frame sent from this machine (the host service's requests, when it runs here) and R
// for one from elsewhere. Remote, error and CAN FD frames are counted and passed over.
#pragma once

#include <functional>
#include <string>

#include "TraceReader.h"

namespace tools {

class SocketCanSource : public FrameSource {
public:
    SocketCanSource() = default;
    SocketCanSource(const SocketCanSource&) = delete;
    SocketCanSource& operator=(const SocketCanSource&) = delete;
    ~SocketCanSource() override;

    // Opens and binds a raw socket on `iface`; false with a message naming it.
    bool open(const std::string& iface, std::string& error);
    // Takes over a descriptor that carries whole struct can_frame records (a socketpair in
    // the tests); `name` stands for the interface.
    void adopt(int fd, const std::string& name);
    // Asked while no frame comes, at least ten times a second: true ends the stream.
    void stopWhen(std::function<bool()> stop) { m_stop = std::move(stop); }

    // The next classic frame; false once stopped, or when the interface failed (error()).
    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_error; }
    const SkippedFrames& skipped() const override { return m_skipped; }

private:
    int m_fd = -1;
    std::string m_iface;
    long m_frames = 0;
    std::string m_error;
    SkippedFrames m_skipped;
    std::function<bool()> m_stop;
};

}  // namespace tools
