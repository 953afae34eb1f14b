#include "Decoder.h"

#include <cstdio>

#include "Candump.h"
#include "SimBus.h"
#include "WriteCheck.h"

namespace tools {

namespace {

// Polls the private allocation may take: a pulse takes six, each station's answer one more,
// so this is many allocations' worth.
constexpr long kAllocationPolls = 200;

// A request or a write of the plug-in: an extended frame with a 16-bit count or value.
bool twoBytes(const CanFrame& f, int code) { return f.extended && f.len == 2 && functionOf(f.id) == code; }

// The plug-in's allocation frame, 7F0#0k02000000000000: station k of two, direction and
// parameter 0. A station's answer carries its number in data byte 3 instead.
bool hostAllocationForm(const CanFrame& f) {
    if (f.len != 8 || f.data[1] != 2) return false;
    for (int i = 2; i < 8; ++i)
        if (f.data[i] != 0) return false;
    return true;
}

int64_t micros(const struct timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

std::string param(const Item& item, const std::string& key) {
    auto it = item.params.find(key);
    return it == item.params.end() ? std::string() : it->second;
}

std::string hex16(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
    return b;
}

// The value a write frame carries for `point`, as the plug-in put it there: the low 16 bits
// of the raw value in the point's byte order, signed for "I". Other points' frames carry
// the bytes last written with the same function code, shown as they are.
std::string writtenValue(const Point* point, const CanFrame& f) {
    const unsigned asSent = unsigned(f.data[0]) << 8 | f.data[1];
    if (!point) return hex16(asSent);
    const std::string type = param(*point->item, "数据类型");
    const std::string order = param(*point->item, "字节序");
    if ((type != "I" && type != "UI") || (order != "BA" && order != "AB")) return hex16(asSent);
    const uint16_t word = uint16_t(order == "BA" ? asSent : unsigned(f.data[1]) << 8 | f.data[0]);
    return type == "I" ? std::to_string(int16_t(word)) : std::to_string(word);
}

// The stations the plug-in allocates, 1 and 2, whatever the configuration holds.
HostConfig allocationStations() {
    HostConfig config;
    config.channels.resize(1);
    for (const char* station : {"1", "2"}) {
        DeviceConfig d;
        d.params["站地址"] = station;
        config.channels[0].devices.push_back(d);
    }
    return config;
}

// The bus of the private allocation: in-process stations answer the plug-in's frames on
// 0x7F0; its read requests go nowhere, so that no point takes a value from them.
class AllocationBus : public Bus {
public:
    AllocationBus() : m_sim(allocationStations(), SimFaults()) {}
    bool send(const CanFrame& f) override { return isAllocationFrame(f) ? m_sim.send(f) : true; }
    bool receive(CanFrame& f, Clock::time_point deadline) override { return m_sim.receive(f, deadline); }
    int discardPending(std::vector<CanFrame>* discarded) override { return m_sim.discardPending(discarded); }
    void gpioLevel(char level) override { m_sim.gpioLevel(level); }

private:
    SimBus m_sim;
};

}  // namespace

Decoder::Decoder(ProtocolI& protocol, Model& model, const HostSettings& settings)
    : m_protocol(protocol), m_model(model), m_settings(settings), m_values(model) {
    for (const Point& p : m_model.points()) {
        const int32_t code = hexParam(p.item->params, "功能码");
        if (functionOf(uint32_t(code)) != kWriteFunctionCode) continue;
        const uint32_t id = (uint32_t(code) + uint32_t(p.address)) | uint32_t(p.station) << kStationShift;
        m_writable.emplace(id & kExtendedMask, &p);
    }
}

bool Decoder::start(std::string& error) {
    AllocationBus bus;
    HostSettings settings = m_settings;
    settings.deliverShortReplies = false;
    Host host(m_protocol, bus, m_model, settings);
    while (!host.counters().allocated && host.counters().polls < kAllocationPolls) host.cycle();
    if (!host.counters().allocated) {
        error = "the plug-in did not reach its polling state: its allocation against the private stations did not "
                "finish in " + std::to_string(host.counters().polls) + " polls (" +
                std::to_string(host.counters().gpioPulses) + " GPIO pulses, " +
                std::to_string(host.counters().allocationReplies) + " answers)";
        return false;
    }
    // The request of every packet as the plug-in builds it; the first read poll of a channel
    // also builds its item index, which the replies need.
    for (const Poll& p : m_model.polls()) {
        uint8_t buf[kSlotSize * 4] = {};
        int32_t len = 0;
        Item* first = p.packet->items.empty() ? nullptr : p.packet->items.front();
        CanFrame f;
        if (m_protocol.onRead(p.device, p.packet, first, buf, len) != 0 || len <= 0 || len > kSlotSize ||
            !frameFromBuffer(buf, len, f))
            continue;
        m_requests.emplace(formatFrame(f), p);
    }
    if (m_requests.empty()) {
        error = "the plug-in builds a read request for no packet of the configuration";
        return false;
    }
    return true;
}

// A frame that may answer the last request: inside its register range, so the identifier
// of one of its reply frames.
bool Decoder::replyFrameOfLast(const CanFrame& f) const {
    return f.extended && m_lastRequestCount > 0 && f.id >= m_lastRequestId &&
           f.id - m_lastRequestId < uint32_t(m_lastRequestCount);
}

Decoder::Kind Decoder::kind(const LogLine& line, const Poll*& poll) const {
    const CanFrame& f = line.frame;
    const bool marked = m_sawSent && m_sawReceived;
    if (marked && line.direction == 'R') return Kind::Received;
    const bool sent = marked && line.direction == 'T';
    if (isAllocationFrame(f)) return sent || hostAllocationForm(f) ? Kind::HostAllocation : Kind::Received;
    auto request = m_requests.find(formatFrame(f));
    if (request != m_requests.end()) {
        if (!sent && m_reply && replyFrameOfLast(f)) return Kind::Received;
        poll = &request->second;
        return Kind::Request;
    }
    if (twoBytes(f, kWriteFunctionCode)) return Kind::Write;
    if (twoBytes(f, kReadFunctionCode)) return !sent && replyFrameOfLast(f) ? Kind::Received : Kind::OtherRequest;
    return sent ? Kind::HostOther : Kind::Received;
}

bool Decoder::frame(const TraceFrame& tf) {
    const LogLine& line = tf.line;
    struct timeval at;
    at.tv_sec = time_t(line.seconds);
    at.tv_usec = suseconds_t(line.micros);
    if (m_decoded.frames++ == 0) {
        m_decoded.firstLine = tf.lineNumber;
        m_decoded.firstTime = at;
    }
    m_decoded.lastLine = tf.lineNumber;
    m_decoded.lastTime = at;
    m_sawSent = m_sawSent || line.direction == 'T';
    m_sawReceived = m_sawReceived || line.direction == 'R';

    bool updated = false;
    // A frame later than the time-out after the request shows that it passed.
    if (m_reply && micros(at) - micros(m_requestTime) > int64_t(m_settings.replyTimeout.count()) * 1000)
        updated = close();
    const Poll* poll = nullptr;
    const CanFrame& f = line.frame;
    switch (kind(line, poll)) {
        case Kind::Request:
            updated = close() || updated;
            ++m_decoded.requests;
            open(*poll, f, at);
            break;
        case Kind::OtherRequest:
            updated = close() || updated;
            ++m_decoded.requests;
            otherRequest(f);
            break;
        case Kind::Write:
            updated = close() || updated;
            write(f, at);
            break;
        case Kind::HostAllocation:
            updated = close() || updated;
            ++m_decoded.allocationFrames;
            break;
        case Kind::HostOther:
            updated = close() || updated;
            ++m_decoded.outside;
            break;
        case Kind::Received:
            if (isAllocationFrame(f)) ++m_decoded.allocationFrames;
            if (!m_reply) {
                if (!isAllocationFrame(f)) {
                    ++m_decoded.outside;
                    ++m_counters.staleFrames;
                }
                break;
            }
            ++m_counters.framesReceived;
            m_lastFrameTime = at;
            if (m_reply->add(f) || m_reply->full()) updated = close() || updated;
            break;
    }
    return updated;
}

bool Decoder::finish() { return close(); }

// The host service called onRead before it sent this request; the call sets the device's
// state for isResponseOK and builds the same frame the trace holds.
void Decoder::open(const Poll& p, const CanFrame& request, const struct timeval& at) {
    uint8_t buf[kSlotSize * 4] = {};
    int32_t len = 0;
    m_protocol.onRead(p.device, p.packet, p.packet->items.front(), buf, len);
    ++m_counters.polls;
    m_reply.reset(new ReplyCollector(m_protocol, p));
    m_requestTime = m_lastFrameTime = at;
    m_lastRequestId = request.id;
    m_lastRequestCount = request.data[0] << 8 | request.data[1];
}

bool Decoder::close() {
    if (!m_reply) return false;
    const std::unique_ptr<ReplyCollector> reply = std::move(m_reply);
    return settleReply(*reply, m_counters, m_values, m_settings.deliverShortReplies, &m_lastFrameTime) > 0;
}

void Decoder::otherRequest(const CanFrame& f) {
    ++m_decoded.unknownRequests;
    // A new request for the range check: its reply frames are no requests either.
    m_lastRequestId = f.id;
    m_lastRequestCount = f.data[0] << 8 | f.data[1];
    const std::string text = formatFrame(f);
    for (SeenRequest& r : m_decoded.unknownNamed)
        if (r.frame == text) {
            ++r.count;
            return;
        }
    if (m_decoded.unknownNamed.size() < kNamedKept) m_decoded.unknownNamed.push_back(SeenRequest{text, 1});
}

void Decoder::write(const CanFrame& f, const struct timeval& at) {
    ++m_decoded.writes;
    if (m_decoded.writesSeen.size() >= kNamedKept) return;
    auto point = m_writable.find(f.id);
    const Point* p = point == m_writable.end() ? nullptr : point->second;
    m_decoded.writesSeen.push_back(SeenWrite{p ? p->name : std::string(), writtenValue(p, f), formatFrame(f), stampText(at)});
}

}  // namespace tools
