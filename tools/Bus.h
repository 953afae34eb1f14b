// What the host loop needs from a CAN bus, whatever stands behind it (simulated stations,
// a recorded trace, a SocketCAN interface): send a frame, receive one before a deadline.
// Like a transport backend of libmodbus, each implementation fills these few operations and
// the poll loop never asks which one it drives.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "CanFrame.h"

namespace tools {

using Clock = std::chrono::steady_clock;

class Bus {
public:
    virtual ~Bus() = default;

    // Puts one frame on the bus. False when it could not be sent (the reason in lastError()).
    virtual bool send(const CanFrame& frame) = 0;

    // The next frame from the bus, waiting at most until `deadline`. False when none came.
    virtual bool receive(CanFrame& frame, Clock::time_point deadline) = 0;

    // Throws away frames that arrived after the last reply was complete, so that they are not
    // taken for the reply to the next request; returns how many (and appends them to
    // `discarded` when given, for the trace).
    virtual int discardPending(std::vector<CanFrame>* /*discarded*/) { return 0; }

    // The level of the controller's GPIO line 436 as the host read it after a poll. The line
    // is wired to the stations (it restarts their address allocation), so it is part of the
    // bus; a real bus sees it on the wire and ignores this.
    virtual void gpioLevel(char /*level*/) {}

    // True once the bus has nothing more to offer (a replayed trace that ran out).
    virtual bool finished() const { return false; }

    virtual std::string lastError() const { return std::string(); }
};

}  // namespace tools
