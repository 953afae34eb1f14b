// The in-process transport of the simulated stations (Stations.h): what the host sends
// reaches them at once, and what they answer waits in a queue for the host to receive.
#pragma once

#include <deque>
#include <vector>

#include "Bus.h"
#include "Stations.h"

namespace tools {

class SimBus : public Bus {
public:
    SimBus(const HostConfig& config, const SimFaults& faults) : m_stations(config, faults) {}

    bool send(const CanFrame& frame) override;
    bool receive(CanFrame& frame, Clock::time_point deadline) override;
    int discardPending(std::vector<CanFrame>* discarded) override;
    void gpioLevel(char level) override { m_stations.gpioLevel(level); }

    Stations& stations() { return m_stations; }
    const Stations& stations() const { return m_stations; }

private:
    Stations m_stations;
    std::deque<CanFrame> m_pending;
};

}  // namespace tools
