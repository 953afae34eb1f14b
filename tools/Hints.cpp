/*
 * Turns the counters of a run into one sentence on why no value was updated, and lists the points
 * left without one. For a live or replayed run the path splits on the allocated flag: without it
 * the GPIO pulses and allocation answers are weighed, with it the read replies. A decoded trace is
 * judged from the decoder's counters instead. Each chain of tests returns at its first match, so
 * later tests rely on the earlier ones having failed, and reordering them changes what is
 * reported.
 */
#include "Hints.h"

namespace tools {

namespace {

std::string times(long n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

// Only a rate of 1 or more counts, because a fault that strikes part of the time does not explain
// a failure of all answers. Null faults give false.
bool simulatedFault(const HintFacts& f, double SimFaults::*rate) { return f.faults && f.faults->*rate >= 1; }

// Stations answered, but the allocation never finished: what their answers were.
std::string answersHint(const HintFacts& f) {
    const HostCounters& c = *f.counters;
    const std::string head = "the allocation never finished, though the stations answered its frames on 0x7F0 " +
                             times(c.allocationReplies) + ": ";
    // Needs allocationReplies above 0, which allocationHint checks before the call; with 0 replies
    // this comparison would be 0 == 0 and blame the station number.
    if (c.answeredAsOther == c.allocationReplies)
        return head + "every answer named another station than the one asked, and after such an answer the "
                      "plug-in waits for station 1 again" +
               (simulatedFault(f, &SimFaults::wrongStation) ? " (--wrong-station 1)" : "");
    if (c.answeredOtherFrame == c.allocationReplies)
        return head + "every answer began with a frame other than one on 0x7F0, and then the plug-in asks the same "
                      "station again" +
               (simulatedFault(f, &SimFaults::noise) ? " (--noise 1 puts an unrelated frame ahead of every answer)" : "");
    // Mixed answers get a tally instead of a single cause. Counts of 3 for station 1, 0 for
    // station 2 and 2 in answeredAsOther read "station 1 answered 3 times, station 2 never
    // answered, 2 answers named another station".
    std::string seen;
    for (int station : {1, 2}) {
        const long n = c.answeredAsAsked[station];
        seen += (seen.empty() ? "station " : ", station ") + std::to_string(station) +
                (n ? " answered " + times(n) : " never answered");
    }
    if (c.answeredAsOther) seen += ", " + std::to_string(c.answeredAsOther) + " answers named another station";
    if (c.answeredOtherFrame) seen += ", " + std::to_string(c.answeredOtherFrame) + " began with another frame";
    return head + seen;
}

std::string allocationHint(const HintFacts& f) {
    const HostCounters& c = *f.counters;
    // Comes first because silent stations say little while no pulse has restarted their address
    // allocation.
    if (c.gpioPulses == 0)
        return "the plug-in never completed a GPIO 436 pulse in " + std::to_string(c.polls) +
               " polls (a pulse takes six; a longer run without one means that the plug-in could not write the "
               "GPIO value file: see " + f.pluginStdout + ")";
    if (f.replay) return "the trace holds no allocation reply that the plug-in accepted";
    if (c.allocationReplies > 0) return answersHint(f);
    // Reached with no allocation reply at all, so a certain drop explains the silence; otherwise
    // the advice is about wiring and the bus.
    if (simulatedFault(f, &SimFaults::dropRate)) return "every reply was dropped (--drop-rate 1)";
    return "no station answered the allocation frames on 0x7F0 (" + std::to_string(c.gpioPulses) +
           " GPIO 436 pulses, " + std::to_string(c.timeouts) +
           " time-outs): check that the stations are powered, wired to the GPIO line and on this bus at its "
           "bit rate, that the bus is terminated, and that no other host (such as the host service) "
           "pulses the same line";
}

std::string readHint(const HintFacts& f) {
    const HostCounters& c = *f.counters;
    // The host's totals cover allocation frames too, so their share comes off first: 12 replies of
    // which 2 answered allocation frames leave 10.
    const long replies = c.replies - c.allocationReplies;
    const long timeouts = c.timeouts - c.allocationTimeouts;
    std::string counts = std::to_string(replies) + " complete read replies, " + std::to_string(timeouts) +
                         " time-outs, " + std::to_string(c.shortReplies) + " short replies, " +
                         std::to_string(c.readRefused) + " polls refused by onRead";
    std::string hint = "the stations were allocated, but no reply updated a point (" + counts + ")";
    // allocationPolls includes the poll that set it, so the difference is the polls after that
    // one. Requiring readRefused above 0 keeps a run that stopped right there from matching as 0
    // == 0.
    if (c.readRefused > 0 && c.readRefused == c.polls - c.allocationPolls)
        return hint + ": onRead refused every read; the first point of each packet needs a \"功能码\" "
                      "with the read code, such as \"30000\"";
    if (replies == 0 && c.shortReplies > 0 && !f.deliverShortReplies)
        return hint + ": every read reply was short, and short replies are not handed to onResponse "
                      "(--short-replies deliver hands them over)" +
               (simulatedFault(f, &SimFaults::truncateRate) ? "; --truncate-rate 1 cuts the last register off every reply"
                                                            : "");
    if (replies == 0 && c.shortReplies == 0)
        return hint + ": the stations answered the allocation but no read request";
    // What is left are runs where replies reached onResponse and still updated nothing, which
    // points at the configured addresses rather than at the bus.
    return hint + ": check each device's \"站地址\" and each point's \"写功能码\" and \"起始地址\" "
                  "against the stations' registers";
}

}  // namespace

std::string noValueHint(const HintFacts& f, long cycles) {
    const std::string head = "no value was updated in " + std::to_string(cycles) + " cycle" +
                             (cycles == 1 ? "" : "s") + ": ";
    return head + (f.counters->allocated ? readHint(f) : allocationHint(f));
}

std::string noDecodedValueHint(const Decoder& decoder, bool deliverShortReplies, long timeoutMs) {
    const HostCounters& c = decoder.counters();
    const DecodeCounters& d = decoder.decoded();
    const std::string head = "no value was updated from " + std::to_string(d.frames) + " frame" +
                             (d.frames == 1 ? "" : "s") + ": ";
    if (d.frames == 0) return head + "nothing came (is it the bus the host service polls, and is it up?)";
    if (d.requests == 0)
        return head + "none is a read request of a host (is it the bus the host service polls, while it polls? "
                      "it saw " + std::to_string(d.allocationFrames) + " allocation frames on 0x7F0)";
    // With read code 0x30000, station 1 and lowest register 0x10, the identifier is (0x30000 | 1
    // << 19) + 0x10 = 0x000B0010. The call to front() needs a named request: requests is above 0
    // here, so the equal unknownRequests is too.
    if (d.unknownRequests == d.requests)
        return head + "none of the " + std::to_string(d.requests) +
               " read requests is one that a packet of the configuration asks for (the first: " +
               d.unknownNamed.front().frame +
               "): is it the site's configuration? A packet's request carries (\"功能码\" | \"站地址\" << 19) + "
               "its lowest \"起始地址\", then the number of registers";
    const std::string counts = std::to_string(c.polls) + " requests of configured packets, " +
                               std::to_string(c.replies) + " complete replies, " + std::to_string(c.timeouts) +
                               " without any reply frame, " + std::to_string(c.shortReplies) + " short";
    if (c.replies == 0 && c.shortReplies == 0)
        return head + counts + ": no reply frame came within the time-out (" + std::to_string(timeoutMs) +
               " ms in the trace's time, --timeout) after any of them";
    if (c.replies == 0 && !deliverShortReplies)
        return head + counts + ": every reply was short, and short replies are not handed to onResponse "
                              "(--short-replies deliver hands them over; --timeout, " + std::to_string(timeoutMs) +
               " ms, waits longer for their frames)";
    return head + counts + ": check each device's \"站地址\" and each point's \"写功能码\" and \"起始地址\" "
                           "against the stations' registers";
}

std::vector<std::string> pointsNeverUpdated(const PointValues& values, const Model& model) {
    std::vector<std::string> never;
    for (const Point& p : model.points())
        if (values.updates(p) == 0) never.push_back(p.name);
    // A run that updated no point gets an empty list, since the hints above cover that case: 3 of
    // 10 points stay listed, 10 of 10 are cleared.
    if (never.size() == model.points().size()) never.clear();
    return never;
}

}  // namespace tools
