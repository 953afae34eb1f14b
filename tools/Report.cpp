#include "Report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "TextWidth.h"
#include "TraceWriter.h"

namespace tools {

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex(unsigned v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", width, v);
    return b;
}

std::string pad(const std::string& s, size_t width) { return padToWidth(s, width); }

// Marks a value that came from a short reply (--short-replies deliver): its registers may
// be the 0xFFFF the plug-in decodes for what the reply lacked.
const char* const kShortMark = "*";
const char* const kShortLegend = "* last value from a short reply";
constexpr size_t kNameColumn = 16;

std::string rawText(const Host& host, const Point& p) {
    uint16_t w;
    if (!host.raw(p, w)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%s %d", hex(w, 4).c_str(), int(int16_t(w)));
    return b;
}

// The value text ("52.3000") as a JSON number beside it, for scripts; null while there is
// none, and for what no JSON number can hold (the plug-in's "inf" or "nan").
nlohmann::json numberOf(const std::string& text) {
    char* end = nullptr;
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return nullptr;
    return v;
}

}  // namespace

std::string documentText(const nlohmann::json& doc) {
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Report::Report(std::FILE* out, bool terminal, bool json)
    : m_out(out), m_terminal(terminal), m_json(json) {}

void Report::note(const std::string& text) {
    if (m_json) return;
    if (m_terminal) {
        m_notes.push_back(text);
        if (m_notes.size() > 4) m_notes.erase(m_notes.begin());
    } else {
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
    }
}

std::string Report::pointLine(const Host& host, const Point& p, size_t nameWidth) const {
    const std::string time = p.item->updateTime.empty() ? "-" : p.item->updateTime;
    std::string value = p.item->value.empty() ? "-" : p.item->value;
    if (host.updatedFromShortReply(p)) value += kShortMark;
    return pad(p.name, nameWidth) + pad(std::to_string(p.station), 8) + pad(hex(unsigned(p.address), 4), 10) +
           pad(rawText(host, p), 14) + pad(value, 14) + time;
}

std::vector<std::string> Report::table(const Host& host, const Model& model) const {
    size_t nameWidth = kNameColumn;
    for (const auto& p : model.points()) nameWidth = std::max(nameWidth, displayWidth(p.name) + 2);
    std::vector<std::string> lines;
    lines.push_back(pad("point", nameWidth) + pad("station", 8) + pad("register", 10) + pad("raw", 14) +
                    pad("value", 14) + "updated");
    bool marked = false;
    for (const auto& p : model.points()) {
        lines.push_back(pointLine(host, p, nameWidth));
        marked = marked || host.updatedFromShortReply(p);
    }
    if (marked) lines.push_back(kShortLegend);
    return lines;
}

std::string Report::progress(const Host& host, const RunInfo& info) const {
    const HostCounters& c = host.counters();
    char b[256];
    std::snprintf(b, sizeof b,
                  "cycle %ld%s | polls %ld | sent %ld, received %ld | time-outs %ld, short %ld | "
                  "allocation %s",
                  info.cycles,
                  info.cyclesWanted ? ("/" + std::to_string(info.cyclesWanted)).c_str() : "",
                  c.polls, c.framesSent, c.framesReceived, c.timeouts, c.shortReplies,
                  c.allocated ? "done" : "running");
    return b;
}

void Report::cycle(const Host& host, const Model& model, const RunInfo& info, bool force) {
    if (m_json) return;
    const double now = seconds();
    if (m_terminal) {
        if (!force && now - m_lastDraw < 0.1) return;
        m_lastDraw = now;
        std::vector<std::string> lines = table(host, model);
        lines.push_back("");
        lines.push_back(progress(host, info));
        for (const auto& n : m_notes) lines.push_back(n);
        std::string text;
        if (m_drawn > 0) text += "\033[" + std::to_string(m_drawn) + "F";  // back to the top
        for (const auto& l : lines) text += "\033[2K" + l + "\n";
        text += "\033[J";
        std::fputs(text.c_str(), m_out);
        std::fflush(m_out);
        m_drawn = int(lines.size());
        return;
    }
    // Plain lines: what changed, then where the run stands, at most once a second.
    if (!force && now - m_lastProgress < 1.0) return;
    m_lastProgress = now;
    m_shown.resize(model.points().size());
    for (size_t i = 0; i < model.points().size(); ++i) {
        const Point& p = model.points()[i];
        if (p.item->value.empty() || p.item->value == m_shown[i]) continue;
        m_shown[i] = p.item->value;
        std::fprintf(m_out, "cycle %ld: %s = %s (raw %s)%s\n", info.cycles, p.name.c_str(),
                     p.item->value.c_str(), rawText(host, p).c_str(),
                     host.updatedFromShortReply(p) ? " from a short reply" : "");
    }
    std::fprintf(m_out, "%s\n", progress(host, info).c_str());
    std::fflush(m_out);
}

void Report::summary(const Host& host, const RunInfo& info, const Stations* sim) {
    const HostCounters& c = host.counters();
    std::FILE* o = m_out;
    std::fprintf(o, "\nSummary (%s, %ld cycles%s%s)\n", info.bus.c_str(), info.cycles,
                 info.stopReason.empty() ? "" : ", ", info.stopReason.c_str());
    std::fprintf(o, "  plug-in              %s (getVersion %d)\n", info.library.c_str(), int(info.pluginVersion));
    if (info.bus.rfind("replay", 0) == 0) {
        if (info.replayPaced)
            std::fprintf(o, "  replay pace          the trace's time stamps (waited %.3f s)\n", info.replayWaitedSeconds);
        else
            std::fprintf(o, "  replay pace          as fast as the plug-in allows (--ignore-timestamps)\n");
        const SkippedFrames& k = info.replaySkipped;
        std::fprintf(o, "  other frames         %ld passed over (%ld remote, %ld CAN FD, %ld error frames", k.total(),
                     k.remote, k.canFd, k.error);
        if (k.otherPackets) std::fprintf(o, ", %ld packets of other link types or without a time stamp", k.otherPackets);
        std::fprintf(o, ")\n");
    }
    std::fprintf(o, "  polls                %ld (onRead refused %ld)\n", c.polls, c.readRefused);
    std::fprintf(o, "  frames sent          %ld\n", c.framesSent);
    std::fprintf(o, "  frames received      %ld (stale, thrown away: %ld)\n", c.framesReceived, c.staleFrames);
    std::fprintf(o, "  replies              %ld\n", c.replies);
    std::fprintf(o, "  time-outs            %ld\n", c.timeouts);
    std::fprintf(o, "  short replies        %ld (handed to onResponse: %ld)\n", c.shortReplies,
                 c.shortDelivered);
    std::fprintf(o, "  GPIO 436 pulses      %ld", c.gpioPulses);
    if (!host.pulses().empty()) {
        std::fprintf(o, " (at poll");
        for (size_t i = 0; i < host.pulses().size() && i < 8; ++i) std::fprintf(o, " %ld", host.pulses()[i]);
        std::fprintf(o, host.pulses().size() > 8 ? " ...)" : ")");
    }
    std::fprintf(o, "\n  re-allocations       %ld\n", c.reallocations());
    if (c.allocated)
        std::fprintf(o, "  allocation time      %.3f s (%ld polls)\n", c.allocationSeconds, c.allocationPolls);
    else
        std::fprintf(o, "  allocation time      not finished\n");
    if (c.valuesUpdated == 0 && info.interrupted)
        std::fprintf(o, "  values updated       none yet: the signal came before the first\n");
    else
        std::fprintf(o, "  values updated       %ld (by short replies: %ld)\n", c.valuesUpdated, c.valuesFromShort);
    std::fprintf(o, "  writes               %ld sent, %ld refused\n", c.writes, c.writesRefused);
    if (c.sendErrors) std::fprintf(o, "  send errors          %ld\n", c.sendErrors);
    if (sim) {
        const SimCounters& s = sim->counters();
        std::fprintf(o, "  simulator faults     %d dropped, %d truncated, %d wrong station, %d noise frames\n",
                     s.dropped, s.truncated, s.wrongStation, s.noiseFrames);
    }
    for (const auto& w : info.writes)
        std::fprintf(o, "  write %s=%s: %s%s%s\n", w.name.c_str(), w.value.c_str(), w.outcome.c_str(),
                     w.frame.empty() ? "" : " ", w.frame.c_str());
    std::fprintf(o, "\n");
    if (!info.pluginLog.empty())
        std::fprintf(o, "Plug-in log file:     %s (copied out of %s)\n", info.pluginLog.c_str(),
                     info.sandboxed ? "the sandbox" : "/mnt/logs");
    else
        std::fprintf(o, "Plug-in log file:     none (the plug-in wrote no /mnt/logs/vomra_protocol_rombeska.out)\n");
    if (!info.pluginStdout.empty())
        std::fprintf(o, "Plug-in stdout:       %s%s\n", info.pluginStdout.c_str(),
                     info.pluginStdoutRotations ? " (the part before in .1; the rest was let go)" : "");
    if (!info.trace.empty()) {
        const std::string label = std::string("Trace (") + traceFormatName(traceFormatFor(info.trace)) + "):";
        std::fprintf(o, "%-22s%s\n", label.c_str(), info.trace.c_str());
    }
}

void Report::json(const Host& host, const Model& model, const RunInfo& info, const Stations* sim) {
    using nlohmann::json;
    const HostCounters& c = host.counters();
    json doc;
    doc["config"] = info.config;
    doc["library"] = info.library;
    doc["pluginVersion"] = info.pluginVersion;
    doc["gpio"] = info.gpio;
    doc["bus"] = info.bus;
    doc["sandbox"] = info.sandboxed;
    doc["cycles"] = info.cycles;
    doc["stopReason"] = info.stopReason;
    if (info.bus.rfind("replay", 0) == 0)
        doc["replay"] = {{"paced", info.replayPaced}, {"waitedSeconds", info.replayWaitedSeconds},
                         {"otherFrames", {{"remote", info.replaySkipped.remote}, {"canFd", info.replaySkipped.canFd},
                                          {"error", info.replaySkipped.error},
                                          {"otherPackets", info.replaySkipped.otherPackets}}}};
    doc["summary"] = {
        {"polls", c.polls}, {"readRefused", c.readRefused}, {"framesSent", c.framesSent},
        {"framesReceived", c.framesReceived}, {"staleFrames", c.staleFrames},
        {"replies", c.replies}, {"timeouts", c.timeouts}, {"shortReplies", c.shortReplies},
        {"shortDelivered", c.shortDelivered},
        {"gpioPulses", c.gpioPulses}, {"reallocations", c.reallocations()},
        {"allocationDone", c.allocated}, {"allocationPolls", c.allocationPolls},
        {"allocationSeconds", c.allocationSeconds}, {"valuesUpdated", c.valuesUpdated}, {"valuesFromShort", c.valuesFromShort},
        {"writes", c.writes}, {"writesRefused", c.writesRefused}, {"sendErrors", c.sendErrors}};
    json pulses = json::array();
    for (long p : host.pulses()) pulses.push_back(p);
    doc["gpioPulsePolls"] = pulses;
    json points = json::array();
    for (const auto& p : model.points()) {
        json j = {{"name", p.name}, {"device", p.device->name}, {"station", p.station},
                  {"register", p.address}, {"value", p.item->value},
                  {"updateTime", p.item->updateTime}, {"updates", host.updates(p)},
                  {"fromShortReply", host.updatedFromShortReply(p)}};
        uint16_t w;
        j["raw"] = host.raw(p, w) ? json(w) : json(nullptr);
        const int64_t stamp = host.updateEpochMs(p);
        j["updateTimeEpochMs"] = stamp >= 0 ? json(stamp) : json(nullptr);
        j["valueNumber"] = numberOf(p.item->value);
        points.push_back(j);
    }
    doc["points"] = points;
    json writes = json::array();
    for (const auto& w : info.writes)
        writes.push_back({{"name", w.name}, {"value", w.value}, {"outcome", w.outcome},
                          {"frame", w.frame.empty() ? json(nullptr) : json(w.frame)}, {"sent", w.sent}});
    doc["writes"] = writes;
    if (sim) {
        json stations = json::object();
        for (const auto& s : sim->registers()) {
            json regs = json::object();
            for (const auto& r : s.second) regs[hex(r.first, 4)] = r.second;
            stations[std::to_string(s.first)] = regs;
        }
        doc["stations"] = stations;
        const SimCounters& s = sim->counters();
        doc["simulator"] = {{"allocationReplies", s.allocationReplies}, {"readReplies", s.readReplies},
                            {"writesApplied", s.writesApplied}, {"pulsesSeen", s.pulsesSeen},
                            {"dropped", s.dropped}, {"truncated", s.truncated},
                            {"wrongStation", s.wrongStation}, {"noiseFrames", s.noiseFrames},
                            {"ignored", s.ignored}};
    }
    doc["pluginLog"] = info.pluginLog;
    doc["pluginStdout"] = info.pluginStdout;
    doc["pluginStdoutRotations"] = info.pluginStdoutRotations;
    doc["trace"] = info.trace;
    std::fprintf(m_out, "%s\n", documentText(doc).c_str());
}

void Report::finish(const Host& host, const Model& model, const RunInfo& info, const Stations* sim) {
    if (m_json) {
        json(host, model, info, sim);
    } else {
        if (m_terminal) {
            cycle(host, model, info, true);
        } else {
            for (const auto& l : table(host, model)) std::fprintf(m_out, "%s\n", l.c_str());
        }
        summary(host, info, sim);
    }
    std::fflush(m_out);
}

}  // namespace tools
