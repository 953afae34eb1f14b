/*
 * Turns the state of a running host or of a decoded trace into text or JSON on an output stream.
 * While work goes on, cycle and decoding both hand their values to show, which picks the form: a
 * table redrawn in place on a terminal, lines of changed values elsewhere, one JSON object per
 * updated point, or nothing until the end for the single JSON document. finish and finishDecode
 * then give the last state and the summary, and come last. What was already shown or emitted is
 * remembered between calls by a point's index in the model, so the same model has to be passed
 * throughout.
 */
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

// "3 remote, 0 CAN FD, 1 error frames", and the packets a pcapng capture held of other link
// types or without a time stamp, where it held any.
std::string skippedKinds(const SkippedFrames& k) {
    std::string text = std::to_string(k.remote) + " remote, " + std::to_string(k.canFd) + " CAN FD, " +
                       std::to_string(k.error) + " error frames";
    if (k.otherPackets)
        text += ", " + std::to_string(k.otherPackets) + " packets of other link types or without a time stamp";
    return text;
}

nlohmann::json skippedJson(const SkippedFrames& k) {
    // A braced list whose entries are pairs starting with a text becomes a JSON object in
    // nlohmann/json, not an array. All four kinds are given even when zero, so a script finds the
    // same keys in any run.
    return {{"remote", k.remote}, {"canFd", k.canFd}, {"error", k.error}, {"otherPackets", k.otherPackets}};
}

// The steady clock keeps the pace limits in show right when the wall clock is set back or forward.
// Its zero point is arbitrary, so just the difference of two calls means anything.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `width` counts the digits after "0x" and is a minimum: hex(0x1F, 4) gives "0x001F". The buffer
// holds the eight digits of a 32-bit value with room to spare.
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
// The least width of the name column; table widens it for longer names.
constexpr size_t kNameColumn = 16;

// The same word unsigned in hexadecimal and signed in decimal, since a register may be read either
// way: 0xFFFE gives "0xFFFE -2". The longest text, "0x8000 -32768", has 13 characters and so still
// leaves a space in the 14 wide column. A point that no reply has updated gives "-".
std::string rawText(const PointValues& values, const Point& p) {
    uint16_t w;
    if (!values.raw(p, w)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%s %d", hex(w, 4).c_str(), int(int16_t(w)));
    return b;
}

// The value text ("52.3000") as a JSON number beside it, for scripts; null while there is
// none, and for what no JSON number can hold (the plug-in's "inf" or "nan").
nlohmann::json numberOf(const std::string& text) {
    char* end = nullptr;
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // The empty text must be tested first: strtod was not called for it, and `end` is still null.
    // A number followed by anything else, such as "12 A", stops strtod before the terminator and
    // gives null as well.
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return nullptr;
    return v;
}

// One point as --json and --json-lines give it.
nlohmann::json pointJson(const PointValues& values, const Point& p) {
    using nlohmann::json;
    // "value" stays the plug-in's own text, digits and all; "valueNumber" below is the parsed
    // form. A text that is empty so far stays an empty string here, where the table shows "-".
    json j = {{"name", p.name}, {"device", p.device->name}, {"station", p.station},
              {"register", p.address}, {"value", p.item->value},
              {"updateTime", p.item->updateTime}, {"updates", values.updates(p)},
              {"fromShortReply", values.updatedFromShortReply(p)}};
    uint16_t w;
    // Both branches are wrapped in json because the conditional operator needs one common type.
    // Null tells a point that was never updated from one whose word is 0.
    j["raw"] = values.raw(p, w) ? json(w) : json(nullptr);
    const int64_t stamp = values.updateEpochMs(p);
    // updateEpochMs gives -1 for a point no stamp was seen for and for a stamp of another form;
    // both become null, so that -1 is never taken for an instant.
    j["updateTimeEpochMs"] = stamp >= 0 ? json(stamp) : json(nullptr);
    j["valueNumber"] = numberOf(p.item->value);
    return j;
}

std::string times(long n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

}  // namespace

std::string documentText(const nlohmann::json& doc) {
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character. The default handler would throw, and one odd byte in a name or a plug-in text
    // would cost the whole document.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// m_json is true for both JSON forms, so a test for the single document has to rule out JsonLines
// first, as show and finish do. A separate summary stream is used for JsonLines alone, where it
// keeps the summary text out of the objects; without one, the summary goes to `out`.
Report::Report(std::FILE* out, bool terminal, ReportFormat format, std::FILE* summaryOut)
    : m_out(out),
      m_terminal(terminal),
      m_format(format),
      m_json(format != ReportFormat::Text),
      m_summaryOut(format == ReportFormat::JsonLines && summaryOut ? summaryOut : out) {}

// A note is dropped in both JSON forms, where a line of plain text would break the output for a
// parser.
void Report::note(const std::string& text) {
    if (m_json) return;
    if (m_terminal) {
        // On a terminal the note waits for the next draw. Printed at once, it would move the
        // cursor away from the end of the table, and the next redraw would start on the wrong
        // line. The oldest goes once there are more than four.
        m_notes.push_back(text);
        if (m_notes.size() > 4) m_notes.erase(m_notes.begin());
    } else {
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
    }
}

std::string Report::pointLine(const PointValues& values, const Point& p, size_t nameWidth) const {
    const std::string time = p.item->updateTime.empty() ? "-" : p.item->updateTime;
    std::string value = p.item->value.empty() ? "-" : p.item->value;
    // The mark joins the value before padding, so the columns after it stay in line.
    if (values.updatedFromShortReply(p)) value += kShortMark;
    // The column widths 8, 10, 14 and 14 are the ones of the heading in table; change them
    // together.
    return pad(p.name, nameWidth) + pad(std::to_string(p.station), 8) + pad(hex(unsigned(p.address), 4), 10) +
           pad(rawText(values, p), 14) + pad(value, 14) + time;
}

std::vector<std::string> Report::table(const PointValues& values, const Model& model) const {
    // The widest name plus two columns of space decides, measured as displayed rather than in
    // bytes: a name 20 columns wide makes the column 22, while short names leave it at 16.
    size_t nameWidth = kNameColumn;
    for (const auto& p : model.points()) nameWidth = std::max(nameWidth, displayWidth(p.name) + 2);
    std::vector<std::string> lines;
    lines.push_back(pad("point", nameWidth) + pad("station", 8) + pad("register", 10) + pad("raw", 14) +
                    pad("value", 14) + "updated");
    bool marked = false;
    for (const auto& p : model.points()) {
        lines.push_back(pointLine(values, p, nameWidth));
        marked = marked || values.updatedFromShortReply(p);
    }
    // The legend appears just when at least one line carries the mark, so the number of lines can
    // change from one table to the next; draw copes with that.
    if (marked) lines.push_back(kShortLegend);
    return lines;
}

std::string Report::progress(const Host& host, const RunInfo& info) const {
    const HostCounters& c = host.counters();
    char b[256];
    // The total follows after a slash when one is wanted: "cycle 12/100", else "cycle 12". The
    // temporary string behind c_str() lives until the whole snprintf call is done, so the pointer
    // is valid there. A text beyond the buffer is cut, not overrun.
    std::snprintf(b, sizeof b,
                  "cycle %ld%s | polls %ld | sent %ld, received %ld | time-outs %ld, short %ld | "
                  "allocation %s",
                  info.cycles,
                  info.cyclesWanted ? ("/" + std::to_string(info.cyclesWanted)).c_str() : "",
                  c.polls, c.framesSent, c.framesReceived, c.timeouts, c.shortReplies,
                  c.allocated ? "done" : "running");
    return b;
}

std::string Report::progress(const Decoder& decoder) const {
    const HostCounters& c = decoder.counters();
    const DecodeCounters& d = decoder.decoded();
    char b[256];
    // Short replies handed to onResponse count as decoded: 40 complete and 2 delivered show as
    // "replies 42". Time-outs and short replies together make the incomplete ones. The decode
    // summary and its JSON use the same sums.
    std::snprintf(b, sizeof b, "frames %ld | requests %ld (of no configured packet %ld) | replies %ld, incomplete %ld | writes %ld",
                  d.frames, d.requests, d.unknownRequests, c.replies + c.shortDelivered, c.timeouts + c.shortReplies,
                  d.writes);
    return b;
}

void Report::cycle(const Host& host, const Model& model, const RunInfo& info, bool force) {
    show(host.values(), model, progress(host, info), "cycle " + std::to_string(info.cycles), force);
}

void Report::decoding(const Decoder& decoder, const Model& model, const RunInfo&, bool force) {
    show(decoder.values(), model, progress(decoder), std::string(), force);
}

// Takes the lines by value because the notes are added to them, which also gets the notes into
// m_drawn. The text is built whole and written at once, to keep a half-drawn table off the screen.
void Report::draw(std::vector<std::string> lines) {
    for (const auto& n : m_notes) lines.push_back(n);
    std::string text;
    // Moves up by the number of lines drawn last time, to the start of the line. The first draw
    // must leave this out: terminals commonly take a count of 0 as 1 and would overwrite the line
    // above the table.
    if (m_drawn > 0) text += "\033[" + std::to_string(m_drawn) + "F";  // back to the top
    for (const auto& l : lines) text += "\033[2K" + l + "\n";
    // Clears what is left below when the table got shorter: after 12 lines and now 10, the last
    // two would otherwise stay.
    text += "\033[J";
    std::fputs(text.c_str(), m_out);
    std::fflush(m_out);
    m_drawn = int(lines.size());
}

// Each point a reply updated since the last call, one compact object a line, flushed at once
// so that a pipeline sees it as it happens.
void Report::jsonLines(const PointValues& values, const Model& model) {
    // New entries start at 0, the count of a point that was never updated, so such a point gives
    // no line.
    m_emitted.resize(model.points().size());
    for (size_t i = 0; i < model.points().size(); ++i) {
        const Point& p = model.points()[i];
        const long n = values.updates(p);
        // Compares the number of updates, not the value, so a reply that repeats the same value
        // still gives a line. Several updates between two calls give one line with the latest
        // value; its "updates" shows the jump, for example from 3 to 5.
        if (n == m_emitted[i]) continue;
        m_emitted[i] = n;
        std::fprintf(m_out, "%s\n", pointJson(values, p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(m_out);
    }
}

// `cycle` names where the run stands in a plain line ("cycle 12"); empty: each point's own
// time stamp, which is a decode's time.
void Report::show(const PointValues& values, const Model& model, const std::string& progress, const std::string& cycle,
                  bool force) {
    // Must come before the test of m_json, which is true for this form too. No pace limit applies
    // here, and `force` makes no difference.
    if (m_format == ReportFormat::JsonLines) {
        jsonLines(values, model);
        return;
    }
    // The single JSON document is written in one piece at the end, so nothing may appear before
    // it.
    if (m_json) return;
    const double now = seconds();
    if (m_terminal) {
        // At most ten redraws a second, however fast the cycles run. `force` passes the limit, so
        // that the final state is drawn even right after another redraw.
        if (!force && now - m_lastDraw < 0.1) return;
        m_lastDraw = now;
        std::vector<std::string> lines = table(values, model);
        lines.push_back("");
        lines.push_back(progress);
        draw(lines);
        return;
    }
    // Plain lines: what changed, then where the run stands, at most once a second.
    if (!force && now - m_lastProgress < 1.0) return;
    m_lastProgress = now;
    m_shown.resize(model.points().size());
    for (size_t i = 0; i < model.points().size(); ++i) {
        const Point& p = model.points()[i];
        // Compares the value's text with the one last printed. A value that went from 12 to 13 and
        // back to 12 between two prints gives no line, and neither does an update that left the
        // text as it was.
        if (p.item->value.empty() || p.item->value == m_shown[i]) continue;
        m_shown[i] = p.item->value;
        std::fprintf(m_out, "%s: %s = %s (raw %s)%s\n", cycle.empty() ? p.item->updateTime.c_str() : cycle.c_str(),
                     p.name.c_str(), p.item->value.c_str(), rawText(values, p).c_str(),
                     values.updatedFromShortReply(p) ? " from a short reply" : "");
    }
    std::fprintf(m_out, "%s\n", progress.c_str());
    std::fflush(m_out);
}

// The lines on the plug-in and a replay's pace.
void Report::summaryHead(std::FILE* o, const HostCounters&, const RunInfo& info) {
    std::fprintf(o, "  plug-in              %s (getVersion %d)\n", info.library.c_str(), int(info.pluginVersion));
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    if (info.bus.rfind("replay", 0) == 0) {
        if (info.replayPaced)
            std::fprintf(o, "  replay pace          the trace's time stamps (waited %.3f s)\n", info.replayWaitedSeconds);
        else
            std::fprintf(o, "  replay pace          as fast as the plug-in allows (--ignore-timestamps)\n");
    }
}

void Report::summaryTail(std::FILE* o, const RunInfo& info) {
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
        // The label is padded to 22 characters, the width of the "Plug-in log file:" and "Plug-in
        // stdout:" labels above with their spaces, so the paths line up whatever the format's
        // name.
        const std::string label = std::string("Trace (") + traceFormatName(traceFormatFor(info.trace)) + "):";
        std::fprintf(o, "%-22s%s\n", label.c_str(), info.trace.c_str());
    }
}

// `sim` is null when there are no simulated stations to report on; the line on the simulator's
// faults is then left out.
void Report::summary(const Host& host, const RunInfo& info, const Stations* sim) {
    const HostCounters& c = host.counters();
    std::FILE* o = m_summaryOut;
    std::fprintf(o, "\nSummary (%s, %ld cycles%s%s)\n", info.bus.c_str(), info.cycles,
                 info.stopReason.empty() ? "" : ", ", info.stopReason.c_str());
    summaryHead(o, c, info);
    if (info.otherFramesCounted) {
        const SkippedFrames& k = info.otherFrames;
        std::fprintf(o, "  other frames         %ld passed over (%s)\n", k.total(), skippedKinds(k).c_str());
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
        // Lists the first eight poll numbers at most; the dots after them tell that there were
        // more.
        for (size_t i = 0; i < host.pulses().size() && i < 8; ++i) std::fprintf(o, " %ld", host.pulses()[i]);
        std::fprintf(o, host.pulses().size() > 8 ? " ...)" : ")");
    }
    std::fprintf(o, "\n  re-allocations       %ld\n", c.reallocations());
    if (c.allocated)
        std::fprintf(o, "  allocation time      %.3f s (%ld polls)\n", c.allocationSeconds, c.allocationPolls);
    else
        std::fprintf(o, "  allocation time      not finished\n");
    // A run stopped by a signal before its first value says so, as a bare 0 would look like a bus
    // that gave no answer.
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
    summaryTail(o, info);
}

namespace {

// The first few of a list the decode keeps, for one summary line: "A, B and 3 more".
template <typename T, typename Text>
std::string firstFew(const std::vector<T>& kept, long total, Text text) {
    constexpr size_t kShown = 5;
    std::string line;
    for (size_t i = 0; i < kept.size() && i < kShown; ++i) line += (i ? ", " : "") + text(kept[i]);
    // `total` may be larger than the list, as it can count more than was kept. With 5 kept and a
    // total of 8 the line ends in "and 3 more"; with 7 kept and a total of 7, in "and 2 more".
    const long shown = long(std::min(kept.size(), kShown));
    if (total > shown) line += " and " + std::to_string(total - shown) + " more";
    return line;
}

std::string writeText(const SeenWrite& w) {
    // An empty point name stands for a write that matches no configured point.
    return (w.point.empty() ? "no configured point" : w.point) + "=" + w.value + " (" + w.frame + " at " + w.time + ")";
}

std::string requestText(const SeenRequest& r) { return r.frame + " " + times(r.count); }

}  // namespace

void Report::summary(const Decoder& decoder, const RunInfo& info) {
    const HostCounters& c = decoder.counters();
    const DecodeCounters& d = decoder.decoded();
    std::FILE* o = m_summaryOut;
    std::fprintf(o, "\nSummary (%s%s%s)\n", info.bus.c_str(), info.stopReason.empty() ? "" : ", ", info.stopReason.c_str());
    summaryHead(o, c, info);
    // Frames heard live are given by their time alone, without the line or record numbers of a
    // trace. With no frames the first and last time mean nothing, hence the branch without them.
    if (d.frames && info.bus.rfind("listen", 0) == 0)
        std::fprintf(o, "  frames               %ld (%s to %s)\n", d.frames, stampText(d.firstTime).c_str(),
                     stampText(d.lastTime).c_str());
    else if (d.frames)
        std::fprintf(o, "  frames               %ld (lines or records %ld to %ld, %s to %s)\n", d.frames, d.firstLine,
                     d.lastLine, stampText(d.firstTime).c_str(), stampText(d.lastTime).c_str());
    else
        std::fprintf(o, "  frames               none\n");
    // The total given to firstFew is the number of distinct requests listed, not
    // d.unknownRequests: "and 2 more" means two further requests, each of which may have come many
    // times. For the writes below it is the count of all writes.
    std::fprintf(o, "  read requests        %ld (of configured packets %ld; of no configured packet %ld%s%s)\n",
                 d.requests, d.requests - d.unknownRequests, d.unknownRequests, d.unknownRequests ? ": " : "",
                 firstFew(d.unknownNamed, long(d.unknownNamed.size()), requestText).c_str());
    std::fprintf(o, "  replies decoded      %ld (complete %ld, short and handed to onResponse %ld)\n",
                 c.replies + c.shortDelivered, c.replies, c.shortDelivered);
    std::fprintf(o, "  replies incomplete   %ld (no frame within the time-out %ld, short %ld)\n",
                 c.timeouts + c.shortReplies, c.timeouts, c.shortReplies);
    std::fprintf(o, "  values updated       %ld (by short replies: %ld)\n", c.valuesUpdated, c.valuesFromShort);
    std::fprintf(o, "  allocation frames    %ld\n", d.allocationFrames);
    std::fprintf(o, "  writes               %ld%s%s\n", d.writes, d.writes ? ": " : "",
                 firstFew(d.writesSeen, d.writes, writeText).c_str());
    const SkippedFrames& k = info.otherFrames;
    // d.outside is counted by the decoder and is not part of SkippedFrames, so it is added to the
    // total and named separately.
    std::fprintf(o, "  other frames         %ld skipped (%s, %ld of other identifiers or outside any reply)\n",
                 k.total() + d.outside, skippedKinds(k).c_str(), d.outside);
    summaryTail(o, info);
}

// The part that the documents of a run and of a decode share; json and finishDecode add their own
// keys to it. Scripts rely on these names, so a change here reaches both.
nlohmann::json Report::document(const HostCounters& c, const PointValues& values, const Model& model,
                                const RunInfo& info) const {
    using nlohmann::json;
    json doc;
    doc["config"] = info.config;
    doc["library"] = info.library;
    doc["pluginVersion"] = info.pluginVersion;
    doc["gpio"] = info.gpio;
    doc["bus"] = info.bus;
    doc["sandbox"] = info.sandboxed;
    doc["cycles"] = info.cycles;
    doc["stopReason"] = info.stopReason;
    doc["summary"] = {
        {"polls", c.polls}, {"readRefused", c.readRefused}, {"framesSent", c.framesSent},
        {"framesReceived", c.framesReceived}, {"staleFrames", c.staleFrames},
        {"replies", c.replies}, {"timeouts", c.timeouts}, {"shortReplies", c.shortReplies},
        {"shortDelivered", c.shortDelivered},
        {"gpioPulses", c.gpioPulses}, {"reallocations", c.reallocations()},
        {"allocationDone", c.allocated}, {"allocationPolls", c.allocationPolls},
        {"allocationSeconds", c.allocationSeconds}, {"valuesUpdated", c.valuesUpdated}, {"valuesFromShort", c.valuesFromShort},
        {"writes", c.writes}, {"writesRefused", c.writesRefused}, {"sendErrors", c.sendErrors}};
    // Starting from array() makes an empty model give [] where a default json value would give
    // null.
    json points = json::array();
    for (const auto& p : model.points()) points.push_back(pointJson(values, p));
    doc["points"] = points;
    doc["pluginLog"] = info.pluginLog;
    doc["pluginStdout"] = info.pluginStdout;
    doc["pluginStdoutRotations"] = info.pluginStdoutRotations;
    doc["trace"] = info.trace;
    return doc;
}

// The using declaration inside makes `json` mean the nlohmann type here; without it the name would
// find this method.
void Report::json(const Host& host, const Model& model, const RunInfo& info, const Stations* sim) {
    using nlohmann::json;
    json doc = document(host.counters(), host.values(), model, info);
    if (info.bus.rfind("replay", 0) == 0)
        doc["replay"] = {{"paced", info.replayPaced}, {"waitedSeconds", info.replayWaitedSeconds}};
    if (info.otherFramesCounted)
        doc[info.bus.rfind("replay", 0) == 0 ? "replay" : "socketcan"]["otherFrames"] = skippedJson(info.otherFrames);
    json pulses = json::array();
    for (long p : host.pulses()) pulses.push_back(p);
    doc["gpioPulsePolls"] = pulses;
    json writes = json::array();
    for (const auto& w : info.writes)
        writes.push_back({{"name", w.name}, {"value", w.value}, {"outcome", w.outcome},
                          {"frame", w.frame.empty() ? json(nullptr) : json(w.frame)}, {"sent", w.sent}});
    doc["writes"] = writes;
    if (sim) {
        json stations = json::object();
        for (const auto& s : sim->registers()) {
            json regs = json::object();
            // JSON keys are texts, so register addresses become "0x0010" and station numbers
            // decimal texts. The default nlohmann object sorts its keys as text, which puts
            // station "10" before "2".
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
    std::fprintf(m_out, "%s\n", documentText(doc).c_str());
}

void Report::finish(const Host& host, const Model& model, const RunInfo& info, const Stations* sim) {
    if (m_format == ReportFormat::JsonLines) {
        // Emits the updates made since the last call before the summary, so that none of them is
        // lost at the end.
        jsonLines(host.values(), model);
        summary(host, info, sim);
    } else if (m_json) {
        json(host, model, info, sim);
    } else {
        if (m_terminal) {
            // The forced redraw replaces the table on the screen with the final state. Elsewhere
            // no table has been printed yet, so the whole of it follows the lines of changes.
            cycle(host, model, info, true);
        } else {
            for (const auto& l : table(host.values(), model)) std::fprintf(m_out, "%s\n", l.c_str());
        }
        summary(host, info, sim);
    }
    std::fflush(m_out);
}

// The counterpart of finish for a decode, with the same three forms. The JSON document gains a
// "decode" object in place of the parts about pulses, replay and simulator.
void Report::finishDecode(const Decoder& decoder, const Model& model, const RunInfo& info) {
    using nlohmann::json;
    if (m_format == ReportFormat::JsonLines) {
        jsonLines(decoder.values(), model);
        summary(decoder, info);
    } else if (m_json) {
        json doc = document(decoder.counters(), decoder.values(), model, info);
        const DecodeCounters& d = decoder.decoded();
        json unknown = json::array();
        for (const auto& r : d.unknownNamed) unknown.push_back({{"frame", r.frame}, {"count", r.count}});
        json writes = json::array();
        for (const auto& w : d.writesSeen)
            writes.push_back({{"point", w.point.empty() ? json(nullptr) : json(w.point)}, {"value", w.value},
                              {"frame", w.frame}, {"time", w.time}});
        const HostCounters& c = decoder.counters();
        doc["decode"] = {
            {"frames", d.frames}, {"firstLine", d.firstLine}, {"lastLine", d.lastLine},
            {"firstTime", d.frames ? json(stampText(d.firstTime)) : json(nullptr)},
            {"lastTime", d.frames ? json(stampText(d.lastTime)) : json(nullptr)},
            {"requests", d.requests}, {"unknownRequests", d.unknownRequests}, {"unknownRequestsNamed", unknown},
            {"repliesDecoded", c.replies + c.shortDelivered}, {"repliesIncomplete", c.timeouts + c.shortReplies},
            {"allocationFrames", d.allocationFrames}, {"writes", d.writes}, {"writesSeen", writes},
            {"otherFrames", skippedJson(info.otherFrames)}};
        // Added after the object is built because the decoder's own count is no field of
        // SkippedFrames.
        doc["decode"]["otherFrames"]["otherIdentifiers"] = d.outside;
        // A decode sends no writes itself, so the key that lists a run's writes stays an empty
        // array; those found in the trace are under "writesSeen".
        doc["writes"] = json::array();
        std::fprintf(m_out, "%s\n", documentText(doc).c_str());
    } else {
        if (m_terminal) {
            decoding(decoder, model, info, true);
        } else {
            for (const auto& l : table(decoder.values(), model)) std::fprintf(m_out, "%s\n", l.c_str());
        }
        summary(decoder, info);
    }
    std::fflush(m_out);
    // A separate summary stream has its own buffer, which flushing m_out does not empty.
    if (m_summaryOut != m_out) std::fflush(m_summaryOut);
}

}  // namespace tools
