#include "SimBus.h"

namespace tools {

bool SimBus::send(const CanFrame& f) {
    std::vector<CanFrame> replies;
    m_stations.frame(f, replies);
    m_pending.insert(m_pending.end(), replies.begin(), replies.end());
    return true;
}

bool SimBus::receive(CanFrame& frame, Clock::time_point) {
    // Stations answer at once, so an empty queue is already the time-out: nothing more can
    // arrive before the deadline, and tests need not sit through real time-outs.
    if (m_pending.empty()) return false;
    frame = m_pending.front();
    m_pending.pop_front();
    return true;
}

int SimBus::discardPending(std::vector<CanFrame>* discarded) {
    const int n = int(m_pending.size());
    if (discarded) discarded->insert(discarded->end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    return n;
}

}  // namespace tools
