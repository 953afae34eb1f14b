#include "Hints.h"

namespace tools {

namespace {

std::string allocationHint(const HintFacts& f) {
    const HostCounters& c = *f.counters;
    if (c.gpioPulses == 0)
        return "the plug-in never completed a GPIO 436 pulse in " + std::to_string(c.polls) +
               " polls (a pulse takes six; a longer run without one means that the plug-in could not write the "
               "GPIO value file: see " + f.pluginStdout + ")";
    if (f.simulator && f.faults && f.faults->dropRate >= 1)
        return "every reply was dropped (--drop-rate 1)";
    if (f.replay) return "the trace holds no allocation reply that the plug-in accepted";
    return "no station answered the allocation frames on 0x7F0 (" + std::to_string(c.gpioPulses) +
           " GPIO 436 pulses, " + std::to_string(c.timeouts) +
           " time-outs): check that the stations are powered, wired to the GPIO line and on this bus at its "
           "bit rate, that the bus is terminated, and that no other host (such as the host service) "
           "pulses the same line";
}

std::string readHint(const HintFacts& f) {
    const HostCounters& c = *f.counters;
    std::string counts = std::to_string(c.replies) + " complete replies, " + std::to_string(c.timeouts) +
                         " time-outs, " + std::to_string(c.shortReplies) + " short replies, " +
                         std::to_string(c.readRefused) + " polls refused by onRead";
    std::string hint = "the stations were allocated, but no reply updated a point (" + counts + ")";
    if (c.readRefused > 0 && c.readRefused == c.polls - c.allocationPolls)
        return hint + ": onRead refused every read; the first point of each packet needs a \"功能码\" "
                      "with the read code, such as \"30000\"";
    if (c.shortReplies > 0 && !f.deliverShortReplies && c.replies == 0)
        return hint + ": every reply was short, and short replies are not handed to onResponse "
                      "(--short-replies deliver hands them over)";
    return hint + ": check each device's \"站地址\" and each point's \"写功能码\" and \"起始地址\" "
                  "against the stations' registers";
}

}  // namespace

std::string noValueHint(const HintFacts& f, long cycles) {
    const std::string head = "no value was updated in " + std::to_string(cycles) + " cycle" +
                             (cycles == 1 ? "" : "s") + ": ";
    return head + (f.counters->allocated ? readHint(f) : allocationHint(f));
}

std::vector<std::string> pointsNeverUpdated(const Host& host, const Model& model) {
    std::vector<std::string> never;
    for (const Point& p : model.points())
        if (host.updates(p) == 0) never.push_back(p.name);
    if (never.size() == model.points().size()) never.clear();
    return never;
}

}  // namespace tools
