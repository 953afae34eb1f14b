// Decoding a trace, or a live bus, with the plug-in itself, into the values the host that
// polled the bus got (--decode, --listen). Nothing is sent: the frames come from a
// FrameSource, and the only bus the plug-in ever talks to is a private, in-process one.
//
//   start()   the plug-in is brought to its polling state: the host's poll loop runs its
//             allocation against in-process stations 1 and 2 (the plug-in allocates those
//             two whatever the configuration holds; its GPIO pulse goes to the sandbox's
//             file), and read requests go nowhere; then one onRead per packet gives the
//             request as the plug-in builds it, and every channel its item index
//   frame()   one frame of the trace, of one of these kinds:
//
//     read request   equal to a configured packet's: that packet's poll, as the host made it:
//                    onRead, then the frames that follow go into a ReplyCollector (12-byte
//                    slots, isResponseOK after each) until it is complete, the reply time-out
//                    passes in the trace's own time, or the host's next frame shows that it
//                    moved on; then onResponse, for a short reply only when the host hands
//                    short replies over (deliverShortReplies), as a live run does
//                    000B0010#0006                   station 1, registers 0x10..0x15
//     other request  a read (extended, 2 bytes, function code 3) no configured packet asks
//                    for: counted, the first few named
//     write          extended, 2 bytes, function code 6: the configured point it writes and
//                    the value, from the point's data type and byte order
//                    000E0015#0258                   charge_limit = 600
//     allocation     standard 0x7F0, either way
//     received       everything else: into the reply being collected, as a host collects
//                    whatever arrives; outside any reply, counted
//
// The host's frames (requests, writes, its allocation frames) are told from the received
// ones the way the replay does: where the trace marks both ways (T and R: --record,
// `candump -x`), by the mark; otherwise by their form (an allocation frame of the host is
// 7F0#0k02000000000000). There a frame equal to a configured request that falls inside the
// register range of the request still waiting for its reply is taken for a reply frame:
// a host does not send while it waits.
//
// Points take the instant of the frame that completed their reply as their time stamp, in
// the plug-in's own text form. Memory stays bounded whatever the trace holds: one reply of
// at most kReplySlots frames, and at most kNamedKept named requests and writes.
#pragma once

#include <sys/time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "Model.h"
#include "Reply.h"
#include "TraceReader.h"
#include "interface/ProtocolI.h"

namespace tools {

// A write frame seen on the bus.
struct SeenWrite {
    std::string point;  // the configured point it writes; empty when none
    std::string value;  // the raw value it carries ("600"), or its bytes ("0x0258") for a point
                        // whose frame holds no value of its own
    std::string frame;  // as candump writes it
    std::string time;   // the frame's instant, in the points' stamp form
};

// A request no configured packet asks for, with how often it came.
struct SeenRequest {
    std::string frame;
    long count = 0;
};

struct DecodeCounters {
    long frames = 0;            // classic frames read
    long requests = 0;          // read requests, configured or not
    long unknownRequests = 0;   // of those, asked by no configured packet
    std::vector<SeenRequest> unknownNamed;  // the first kNamedKept distinct ones
    long allocationFrames = 0;
    long writes = 0;
    std::vector<SeenWrite> writesSeen;  // the first kNamedKept
    long outside = 0;           // received outside any reply, and the host's frames of no other kind
    long firstLine = 0, lastLine = 0;  // where the frames read stood (line, or record)
    struct timeval firstTime = {0, 0}, lastTime = {0, 0};
};

class Decoder {
public:
    static constexpr size_t kNamedKept = 100;

    // `settings`: the reply time-out (in the trace's time), whether short replies go to
    // onResponse, and the GPIO value file the private allocation's stations watch.
    Decoder(ProtocolI& protocol, Model& model, const HostSettings& settings);

    // Brings the plug-in to its polling state; false with why.
    bool start(std::string& error);
    // One frame of the trace; true when it updated points.
    bool frame(const TraceFrame& frame);
    // The end of the trace: a reply still being collected ends as at its time-out; true when
    // that updated points.
    bool finish();

    // Of the host's counters: polls (onRead for the requests of configured packets), frames
    // collected into replies, frames outside any reply (stale), replies complete, time-outs,
    // short replies and those handed over, values updated.
    const HostCounters& counters() const { return m_counters; }
    const DecodeCounters& decoded() const { return m_decoded; }
    const PointValues& values() const { return m_values; }

private:
    enum class Kind { Request, OtherRequest, Write, HostAllocation, HostOther, Received };

    Kind kind(const LogLine& line, const Poll*& poll) const;
    bool replyFrameOfLast(const CanFrame& frame) const;
    void open(const Poll& poll, const CanFrame& request, const struct timeval& at);
    bool close();
    void otherRequest(const CanFrame& frame);
    void write(const CanFrame& frame, const struct timeval& at);

    ProtocolI& m_protocol;
    Model& m_model;
    HostSettings m_settings;
    HostCounters m_counters;
    DecodeCounters m_decoded;
    PointValues m_values;
    std::map<std::string, Poll> m_requests;        // request frame, as candump writes it
                                                   // and as the plug-in builds it
    std::map<uint32_t, const Point*> m_writable;      // write identifier -> point
    bool m_sawSent = false, m_sawReceived = false;
    std::unique_ptr<ReplyCollector> m_reply;  // the reply being collected
    struct timeval m_requestTime = {0, 0}, m_lastFrameTime = {0, 0};
    uint32_t m_lastRequestId = 0;  // the last request's first register and count
    int m_lastRequestCount = 0;
};

}  // namespace tools
