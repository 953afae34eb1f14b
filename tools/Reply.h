// One reply as a host collects it, and what it does to the points: the part of a poll that the
// poll loop (Host.h) and the decoding of a trace (Decoder.h) share, so that a decoded point
// gets exactly the value the host that polled it got.
//
//   reply buffer   frame k in bytes 12k..12k+11 (identifier, then data, unused bytes zero);
//                  the length counts up to the last data byte of the last frame
//   isResponseOK   after every frame put in; 0 means complete
//   onResponse     for a complete reply (or a short one the host hands over); the points
//                  it updated are those whose time stamp moved
#pragma once

#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "CanFrame.h"
#include "Model.h"
#include "interface/ProtocolI.h"

namespace tools {

// The most frames a host collects for one request.
constexpr int kReplySlots = 64;

class ReplyCollector {
public:
    ReplyCollector(ProtocolI& protocol, const Poll& poll) : m_protocol(protocol), m_poll(poll) {}
    ReplyCollector(const ReplyCollector&) = delete;
    ReplyCollector& operator=(const ReplyCollector&) = delete;

    // Puts the frame into the next slot and asks isResponseOK; true once it says complete.
    // Nothing goes in once the slots are full or the reply is complete.
    bool add(const CanFrame& frame);
    bool full() const { return m_frames == kReplySlots; }
    bool complete() const { return m_complete; }
    int frames() const { return m_frames; }
    const std::vector<CanFrame>& got() const { return m_got; }
    const Poll& poll() const { return m_poll; }

    // onResponse for what was collected.
    void respond();

private:
    ProtocolI& m_protocol;
    Poll m_poll;
    uint8_t m_bytes[kReplySlots * kSlotSize] = {};
    int32_t m_len = 0;
    int m_frames = 0;
    bool m_complete = false;
    std::vector<CanFrame> m_got;
};

// The time stamp text the plug-in gives a point ("2026-05-06 07:08:09,123.456000", local time)
// for the instant `at`.
std::string stampText(const struct timeval& at);

// The instant of a point's time stamp (the plug-in's local wall-clock text, "2026-05-06
// 07:08:09,123.456000") in milliseconds since the epoch, from `seenMs`, the wall clock when
// the host saw the stamp (within half a minute of it); -1 for a text of another form.
int64_t stampEpochMs(const std::string& stamp, int64_t seenMs);

// What the host knows of each point beyond the item itself: how often a reply updated it, the
// raw word its value came from, whether that was a short reply, when the host saw it.
class PointValues {
public:
    explicit PointValues(const Model& model);

    // onResponse for `reply`; returns how many points it updated. With `at`, the points it
    // updated are stamped with that instant (a trace's own time) instead of the plug-in's
    // wall clock, as Item::setValue stamps them.
    long respond(ReplyCollector& reply, const struct timeval* at = nullptr);
    // onWrite stores the written value in the item itself; that is not a value from the bus.
    void wrote(const Item* item);

    bool raw(const Point& point, uint16_t& word) const;
    long updates(const Point& point) const;
    bool updatedFromShortReply(const Point& point) const;
    int64_t updateEpochMs(const Point& point) const;

private:
    const Model& m_model;
    std::map<const Item*, uint16_t> m_raw;  // the word of each point's last update
    std::map<const Item*, long> m_updates;
    std::map<const Item*, std::string> m_stamps;
    std::map<const Item*, bool> m_fromShort;
    std::map<const Item*, int64_t> m_seenMs;  // wall clock (or trace time) when the stamp changed
};

}  // namespace tools
