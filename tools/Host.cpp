#include "Host.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "Candump.h"

namespace tools {

namespace {

constexpr uint32_t kAllocationId = 0x7F0;
// What the plug-in decodes for a register that a short reply lacks.
constexpr uint16_t kAbsentRegister = 0xFFFF;

// An update shows in the item's time stamp; the value text alone may not change.
std::string stampOf(const Item& it) {
    return it.updateTime + "|" + std::to_string(it.updateTimeMs);
}

int64_t wallClockMs() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

}  // namespace

// The plug-in stamps a point with local time, "2026-05-06 07:08:09,123.456000" (seconds,
// then milliseconds with their fraction), and keeps milliseconds only modulo 2^32 beside it.
// The stamp's instant is the one, within half a minute of when the host saw it, whose second
// of the minute and milliseconds the text gives: a second of the minute is the same in local
// time and UTC whatever the zone or daylight saving time, so no time zone is needed.
int64_t stampEpochMs(const std::string& stamp, int64_t seenMs) {
    const size_t colon = stamp.rfind(':');
    const size_t comma = stamp.find(',', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || comma != colon + 3) return -1;
    const int second = std::atoi(stamp.c_str() + colon + 1);
    const double millis = std::strtod(stamp.c_str() + comma + 1, nullptr);
    if (second < 0 || second > 60 || !(millis >= 0 && millis < 1000)) return -1;
    const int64_t seenSecond = seenMs / 1000;
    int64_t s = seenSecond - ((seenSecond - second) % 60 + 60) % 60;  // the last such second up to then
    if (seenSecond - s > 30) s += 60;
    return s * 1000 + int64_t(millis);
}

Host::Host(ProtocolI& protocol, Bus& bus, Model& model, const HostSettings& settings)
    : m_protocol(protocol), m_bus(bus), m_model(model), m_settings(settings), m_start(Clock::now()) {
    for (const auto& p : m_model.points()) m_stamps[p.item] = stampOf(*p.item);
}

void Host::cycle() {
    for (const auto& p : m_model.polls()) {
        if (m_bus.finished()) return;
        poll(p);
    }
}

void Host::watchGpio() {
    const char level = readGpioLevel(m_settings.gpioValuePath);
    if (level != m_gpio.last()) m_bus.gpioLevel(level);
    if (m_gpio.level(level)) {
        ++m_counters.gpioPulses;
        m_pulses.push_back(m_counters.polls);
    }
}

bool Host::sendBuffer(const uint8_t* buf, int32_t len) {
    std::vector<CanFrame> stale;
    m_counters.staleFrames += m_bus.discardPending(&stale);
    bool any = false;
    // The plug-in writes one frame per call; a longer buffer would hold 12-byte slots.
    for (int32_t off = 0; off < len; off += kSlotSize) {
        CanFrame f;
        const int32_t n = len - off < kSlotSize ? len - off : kSlotSize;
        if (!frameFromBuffer(buf + off, n, f)) break;
        if (!m_bus.send(f)) {
            ++m_counters.sendErrors;
            return any;
        }
        ++m_counters.framesSent;
        any = true;
        m_askedStation = f.id == kAllocationId && !f.extended && f.len > 0 ? f.data[0] : -1;
        if (!m_counters.allocated && !(f.id == kAllocationId && !f.extended)) {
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
    watchGpio();
    if (rc != 0) {
        ++m_counters.readRefused;
        return;
    }
    if (len <= 0 || len > int32_t(sizeof buf)) return;
    if (!sendBuffer(buf, len)) return;
    collect(p);
}

namespace {

// The register words of one reply by identifier (bit 31 clear): a frame's identifier
// addresses its first register, the next words the registers after it.
std::map<uint32_t, uint16_t> wordsOf(const std::vector<CanFrame>& frames) {
    std::map<uint32_t, uint16_t> words;
    for (const CanFrame& f : frames) {
        if (!f.extended) continue;
        for (int j = 0; 2 * j + 1 < f.len; ++j)
            words[(f.id + uint32_t(j)) & 0x7FFFFFFFu] = uint16_t(f.data[2 * j] << 8 | f.data[2 * j + 1]);
    }
    return words;
}

}  // namespace

void Host::collect(const Poll& p) {
    // Reply buffer: frame k in bytes 12k..12k+11 (identifier, then data); the length
    // counts up to the last data byte of the last frame.
    uint8_t reply[kReplySlots * kSlotSize] = {};
    int32_t len = 0;
    int frames = 0;
    bool complete = false;
    std::vector<CanFrame> got;
    Item* first = p.packet->items.front();
    const Clock::time_point deadline = Clock::now() + m_settings.replyTimeout;
    while (frames < kReplySlots) {
        CanFrame f;
        if (!m_bus.receive(f, deadline)) break;
        ++m_counters.framesReceived;
        frameToSlot(f, reply + kSlotSize * frames);
        ++frames;
        len = kSlotSize * (frames - 1) + 4 + f.len;
        got.push_back(f);
        if (m_protocol.isResponseOK(p.device, p.packet, first, reply, len) == 0) {
            complete = true;
            break;
        }
    }
    if (frames == 0) {
        ++m_counters.timeouts;
        if (m_askedStation >= 0) ++m_counters.allocationTimeouts;
        return;
    }
    if (m_askedStation >= 0) countAllocationReply(got);
    if (!complete) {
        ++m_counters.shortReplies;
        if (!m_settings.deliverShortReplies) return;
        ++m_counters.shortDelivered;
    } else {
        ++m_counters.replies;
    }
    respond(p, reply, len, got, complete);
}

// The plug-in reads the station's number from data byte 3 of the reply's first frame.
void Host::countAllocationReply(const std::vector<CanFrame>& got) {
    ++m_counters.allocationReplies;
    const CanFrame& first = got.front();
    if (first.id != kAllocationId || first.extended)
        ++m_counters.answeredOtherFrame;
    else if (first.data[3] != m_askedStation || m_askedStation < 1 || m_askedStation > 2)
        ++m_counters.answeredAsOther;
    else
        ++m_counters.answeredAsAsked[m_askedStation];
}

void Host::respond(const Poll& p, uint8_t* reply, int32_t len, const std::vector<CanFrame>& got,
                   bool complete) {
    int result = 0;
    m_protocol.onResponse(p.device, p.packet, p.packet->items.front(), reply, len, result);
    const std::map<uint32_t, uint16_t> words = wordsOf(got);
    for (const auto& pt : m_model.points()) {
        std::string now = stampOf(*pt.item);
        std::string& before = m_stamps[pt.item];
        if (now != before) {
            before = now;
            m_seenMs[pt.item] = wallClockMs();
            ++m_counters.valuesUpdated;
            if (!complete) ++m_counters.valuesFromShort;
            ++m_updates[pt.item];
            m_fromShort[pt.item] = !complete;
            auto word = words.find(pt.replyId & 0x7FFFFFFFu);
            m_raw[pt.item] = word != words.end() ? word->second : kAbsentRegister;
        }
    }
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
    // onWrite stores the written value in the item itself; that is not a value from the bus.
    std::string& stamp = m_stamps[pt->item];
    if (stampOf(*pt->item) != stamp) m_seenMs[pt->item] = wallClockMs();
    stamp = stampOf(*pt->item);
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

bool Host::raw(const Point& point, uint16_t& word) const {
    auto it = m_raw.find(point.item);
    if (it == m_raw.end()) return false;
    word = it->second;
    return true;
}

bool Host::updatedFromShortReply(const Point& point) const {
    auto it = m_fromShort.find(point.item);
    return it != m_fromShort.end() && it->second;
}

int64_t Host::updateEpochMs(const Point& point) const {
    auto seen = m_seenMs.find(point.item);
    if (seen == m_seenMs.end()) return -1;
    return stampEpochMs(point.item->updateTime, seen->second);
}

long Host::updates(const Point& point) const {
    auto it = m_updates.find(point.item);
    return it == m_updates.end() ? 0 : it->second;
}

}  // namespace tools
