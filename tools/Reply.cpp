#include "Reply.h"

#include <cstdlib>

namespace tools {

namespace {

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

int64_t epochMs(const struct timeval& t) { return int64_t(t.tv_sec) * 1000 + t.tv_usec / 1000; }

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

// The stamp Item::setValue gives at `at`, from the header's own code: a point without a raw
// range keeps its value text and only takes the time.
Item stampedAt(const struct timeval& at, int32_t previousMs) {
    Item clock;
    clock.updateTimeMs = previousMs;
    clock.setValue("0", &at);
    return clock;
}

}  // namespace

bool ReplyCollector::add(const CanFrame& f) {
    if (m_complete || full()) return m_complete;
    frameToSlot(f, m_bytes + kSlotSize * m_frames);
    ++m_frames;
    m_len = kSlotSize * (m_frames - 1) + 4 + f.len;
    m_got.push_back(f);
    Item* first = m_poll.packet->items.front();
    m_complete = m_protocol.isResponseOK(m_poll.device, m_poll.packet, first, m_bytes, m_len) == 0;
    return m_complete;
}

void ReplyCollector::respond() {
    int result = 0;
    m_protocol.onResponse(m_poll.device, m_poll.packet, m_poll.packet->items.front(), m_bytes, m_len, result);
}

std::string stampText(const struct timeval& at) { return stampedAt(at, 0).updateTime; }

PointValues::PointValues(const Model& model) : m_model(model) {
    for (const auto& p : m_model.points()) m_stamps[p.item] = stampOf(*p.item);
}

long PointValues::respond(ReplyCollector& reply, const struct timeval* at) {
    std::map<const Item*, int32_t> before;
    if (at)
        for (const auto& pt : m_model.points()) before[pt.item] = pt.item->updateTimeMs;
    reply.respond();
    const std::map<uint32_t, uint16_t> words = wordsOf(reply.got());
    long updated = 0;
    for (const auto& pt : m_model.points()) {
        std::string& stamp = m_stamps[pt.item];
        if (stampOf(*pt.item) == stamp) continue;
        if (at) {
            const Item clock = stampedAt(*at, before[pt.item]);
            pt.item->updateTime = clock.updateTime;
            pt.item->updateTimeMs = clock.updateTimeMs;
            pt.item->updateInterval = clock.updateInterval;
        }
        stamp = stampOf(*pt.item);
        m_seenMs[pt.item] = at ? epochMs(*at) : wallClockMs();
        ++updated;
        ++m_updates[pt.item];
        m_fromShort[pt.item] = !reply.complete();
        auto word = words.find(pt.replyId & 0x7FFFFFFFu);
        m_raw[pt.item] = word != words.end() ? word->second : kAbsentRegister;
    }
    return updated;
}

void PointValues::wrote(const Item* item) {
    std::string& stamp = m_stamps[item];
    if (stampOf(*item) != stamp) m_seenMs[item] = wallClockMs();
    stamp = stampOf(*item);
}

bool PointValues::raw(const Point& point, uint16_t& word) const {
    auto it = m_raw.find(point.item);
    if (it == m_raw.end()) return false;
    word = it->second;
    return true;
}

bool PointValues::updatedFromShortReply(const Point& point) const {
    auto it = m_fromShort.find(point.item);
    return it != m_fromShort.end() && it->second;
}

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

int64_t PointValues::updateEpochMs(const Point& point) const {
    auto seen = m_seenMs.find(point.item);
    if (seen == m_seenMs.end()) return -1;
    return stampEpochMs(point.item->updateTime, seen->second);
}

long PointValues::updates(const Point& point) const {
    auto it = m_updates.find(point.item);
    return it == m_updates.end() ? 0 : it->second;
}

}  // namespace tools
