/*
 * Runs the poll loop and the writes of a host over a bus, counting what happens on the way. A poll
 * lets the plug-in build a request, sends it, gathers frames until the reply is complete, full or
 * out of time, and settles it into the point values. Writes share the sending step but collect no
 * reply. The station remembered when a frame is sent tells the collecting step whether it is
 * looking at an allocation answer.
 */
#include "Host.h"

#include "Candump.h"

namespace tools {

long settleReply(ReplyCollector& reply, HostCounters& c, PointValues& values, bool deliverShortReplies,
                 const struct timeval* at) {
    // Without a frame nothing reaches onResponse, so the points keep their values and time stamps.
    if (reply.frames() == 0) {
        ++c.timeouts;
        return 0;
    }
    if (!reply.complete()) {
        ++c.shortReplies;
        if (!deliverShortReplies) return 0;
        ++c.shortDelivered;
    } else {
        ++c.replies;
    }
    const long updated = values.respond(reply, at);
    c.valuesUpdated += updated;
    if (!reply.complete()) c.valuesFromShort += updated;
    return updated;
}

Host::Host(ProtocolI& protocol, Bus& bus, Model& model, const HostSettings& settings)
    : m_protocol(protocol), m_bus(bus), m_model(model), m_settings(settings), m_start(Clock::now()), m_values(model) {}

void Host::cycle() {
    for (const auto& p : m_model.polls()) {
        if (m_bus.finished()) return;
        poll(p);
    }
}

void Host::watchGpio() {
    const char level = readGpioLevel(m_settings.gpioValuePath);
    // The bus must be told before m_gpio.level() takes in the new level, because last() would then
    // already equal it and the change would be missed.
    if (level != m_gpio.last()) m_bus.gpioLevel(level);
    if (m_gpio.level(level)) {
        ++m_counters.gpioPulses;
        m_pulses.push_back(m_counters.polls);
    }
}

bool Host::sendBuffer(const uint8_t* buf, int32_t len) {
    std::vector<CanFrame> stale;
    // Frames still waiting belong to an earlier exchange; left in place, a late one would be
    // collected as the reply to this request.
    m_counters.staleFrames += m_bus.discardPending(&stale);
    bool any = false;
    // The plug-in writes one frame per call; a longer buffer would hold 12-byte slots.
    for (int32_t off = 0; off < len; off += kSlotSize) {
        CanFrame f;
        // The last slot may be partial: with 12-byte slots, a length of 30 is read as 12, 12 and
        // 6.
        const int32_t n = len - off < kSlotSize ? len - off : kSlotSize;
        if (!frameFromBuffer(buf + off, n, f)) break;
        if (!m_bus.send(f)) {
            ++m_counters.sendErrors;
            return any;
        }
        ++m_counters.framesSent;
        any = true;
        // Data byte 0 of an allocation frame carries the station asked, so 7F0#0202000000000000
        // gives 2. Other frames reset it to -1, which keeps their replies out of the allocation
        // counts.
        m_askedStation = isAllocationFrame(f) && f.len > 0 ? f.data[0] : -1;
        if (!m_counters.allocated && !isAllocationFrame(f)) {
            m_counters.allocated = true;
            m_counters.allocationPolls = m_counters.polls;
            m_counters.allocationSeconds =
                std::chrono::duration<double>(Clock::now() - m_start).count();
        }
    }
    return any;
}

void Host::poll(const Poll& p) {
    uint8_t buf[kSlotSize * 4] = {};
    int32_t len = 0;  // left at 0: nothing to send
    Item* first = p.packet->items.empty() ? nullptr : p.packet->items.front();
    const int rc = m_protocol.onRead(p.device, p.packet, first, buf, len);
    ++m_counters.polls;
    // Runs after the count, so that a pulse is stored under this poll's number, and before the
    // result is checked, so that a refused poll's level is seen too.
    watchGpio();
    if (rc != 0) {
        ++m_counters.readRefused;
        return;
    }
    if (len <= 0 || len > int32_t(sizeof buf)) return;
    if (!sendBuffer(buf, len)) return;
    collect(p);
}

void Host::collect(const Poll& p) {
    ReplyCollector reply(m_protocol, p);
    // One deadline covers the whole reply; frames that trickle in do not extend it.
    const Clock::time_point deadline = Clock::now() + m_settings.replyTimeout;
    while (!reply.full()) {
        CanFrame f;
        if (!m_bus.receive(f, deadline)) break;
        ++m_counters.framesReceived;
        if (reply.add(f)) break;
    }
    if (m_askedStation >= 0) {
        if (reply.frames() == 0)
            ++m_counters.allocationTimeouts;
        else
            countAllocationReply(reply.got());
    }
    settleReply(reply, m_counters, m_values, m_settings.deliverShortReplies);
}

// The plug-in reads the station's number from data byte 3 of the reply's first frame.
void Host::countAllocationReply(const std::vector<CanFrame>& got) {
    ++m_counters.allocationReplies;
    // Needs at least one frame, as collect ensures. Asking station 2 and reading 1 in byte 3
    // counts as another station; the range check also keeps the index within answeredAsAsked.
    const CanFrame& first = got.front();
    if (!isAllocationFrame(first))
        ++m_counters.answeredOtherFrame;
    else if (first.data[3] != m_askedStation || m_askedStation < 1 || m_askedStation > 2)
        ++m_counters.answeredAsOther;
    else
        ++m_counters.answeredAsAsked[m_askedStation];
}

WriteResult Host::write(const std::string& name, const std::string& value) {
    WriteResult r;
    r.name = name;
    r.value = value;
    const Point* pt = m_model.find(name);
    if (!pt) {
        r.outcome = "no such point";
        return r;
    }
    uint8_t buf[kSlotSize] = {};
    int32_t len = 0;
    const int rc = m_protocol.onWrite(pt->device, pt->packet, pt->item, buf, len, value, 0);
    m_values.wrote(pt->item);
    if (rc != 0) {
        ++m_counters.writesRefused;
        r.outcome = "refused by the plug-in (read-only point)";
        return r;
    }
    CanFrame frame;
    if (len <= 0 || len > kSlotSize || !frameFromBuffer(buf, len, frame)) {
        r.outcome = "nothing to send";
        return r;
    }
    // Recorded before sending, so the result shows the frame even when the bus does not take it.
    r.frame = formatFrame(frame);
    if (!sendBuffer(buf, len)) {
        r.outcome = "not sent: " + (m_bus.lastError().empty() ? std::string("the bus took no frame") : m_bus.lastError());
        return r;
    }
    ++m_counters.writes;
    r.outcome = "sent";
    r.sent = true;
    return r;
}

}  // namespace tools
