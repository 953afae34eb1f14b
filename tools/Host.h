// The poll loop of a host, as the real host service runs it, on whatever bus it is given:
//
//   for every device and packet:  onRead -> send what it wrote (if it wrote a length)
//                                 -> collect reply frames into 12-byte slots, asking
//                                    isResponseOK after each, until it says complete or the
//                                    reply time-out passes -> onResponse
//   writes:                       onWrite -> send what it wrote (if it was not refused)
//
// The loop honours what the operations report: a result of 1 means nothing was built; a
// length left as the host passed it (0) means there is nothing to send this poll. A reply
// that never completes before the time-out is short: by default it is not handed to
// onResponse; with `deliverShortReplies` the frames that did arrive are.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Bus.h"
#include "Gpio.h"
#include "Model.h"
#include "Reply.h"
#include "interface/ProtocolI.h"

namespace tools {

struct HostCounters {
    long polls = 0;            // onRead calls
    long readRefused = 0;      // onRead results of 1
    long framesSent = 0;
    long framesReceived = 0;
    long staleFrames = 0;      // arrived outside any reply window, thrown away
    long timeouts = 0;         // a request without any reply frame
    long shortReplies = 0;     // some frames, but never complete
    long shortDelivered = 0;   // short replies handed to onResponse all the same
    long replies = 0;          // complete replies handed to onResponse
    long valuesUpdated = 0;    // item updates seen after onResponse
    long valuesFromShort = 0;  // of those, updates by a short reply
    long writes = 0;
    long writesRefused = 0;
    long sendErrors = 0;
    long gpioPulses = 0;       // "0" then "1" seen in the GPIO value file
    // Of the replies and time-outs above, those to allocation frames, and what the frame the
    // plug-in looks at (the first) said: the station asked, another one, or no 0x7F0 at all.
    long allocationReplies = 0;
    long allocationTimeouts = 0;
    long answeredAsAsked[3] = {};  // by station, 1 and 2
    long answeredAsOther = 0;
    long answeredOtherFrame = 0;
    bool allocated = false;    // the first read request went out
    long allocationPolls = 0;  // polls until then
    double allocationSeconds = 0;
    long reallocations() const { return gpioPulses > 1 ? gpioPulses - 1 : 0; }
};

struct HostSettings {
    std::string gpioValuePath = kGpioValuePath;
    std::chrono::milliseconds replyTimeout{50};
    bool deliverShortReplies = false;
};

struct WriteResult {
    std::string name;
    std::string value;
    std::string outcome;  // "sent", "refused by the plug-in (read-only point)", "no such point", ...
    std::string frame;    // what onWrite built, as candump writes it ("000D0015#0258"); empty when nothing
    bool sent = false;
};

// What a host does with a reply once its collection ended: counts it as a time-out (no frame
// came), a short reply or a complete one, and hands it to onResponse unless it is short and
// short replies are kept back. `at` as for PointValues::respond. Returns the points updated.
long settleReply(ReplyCollector& reply, HostCounters& counters, PointValues& values, bool deliverShortReplies,
                 const struct timeval* at = nullptr);

class Host {
public:
    Host(ProtocolI& protocol, Bus& bus, Model& model, const HostSettings& settings);

    // One pass over every poll of the configuration.
    void cycle();
    // One write through onWrite.
    WriteResult write(const std::string& name, const std::string& value);

    const HostCounters& counters() const { return m_counters; }
    // Per point: the raw register word its last value came from (the word the reply carried
    // for it, or 0xFFFF where a short reply lacked the register, as the plug-in decodes an
    // absent register), the number of updates since the start, whether the last came from a
    // short reply, and its time stamp as milliseconds since the epoch (-1 while it has none).
    const PointValues& values() const { return m_values; }
    long updates(const Point& point) const { return m_values.updates(point); }
    // Poll numbers at which a GPIO pulse was completed.
    const std::vector<long>& pulses() const { return m_pulses; }

    static constexpr int kReplySlots = tools::kReplySlots;

private:
    void poll(const Poll& p);
    bool sendBuffer(const uint8_t* buf, int32_t len);
    void countAllocationReply(const std::vector<CanFrame>& got);
    void collect(const Poll& p);
    void watchGpio();

    ProtocolI& m_protocol;
    Bus& m_bus;
    Model& m_model;
    HostSettings m_settings;
    HostCounters m_counters;
    Clock::time_point m_start;
    PulseDetector m_gpio;
    std::vector<long> m_pulses;
    int m_askedStation = -1;  // the station of the allocation frame just sent; -1 after any other frame
    PointValues m_values;
};

}  // namespace tools
