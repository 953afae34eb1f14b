// What the host shows: a live table of the data points (redrawn in place on a terminal,
// plain lines otherwise), a progress line, notes (GPIO pulses, writes), and at the end a
// summary of counters, or with --json one machine-readable document, or with --json-lines
// one JSON object per point updated, as it comes. A decode (Decoder.h) shows the same, with
// its own counters in the progress line and the summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Decoder.h"
#include "Host.h"
#include "Model.h"
#include "Stations.h"
#include "TraceReader.h"

namespace tools {

struct RunInfo {
    std::string config;
    std::string library;
    int32_t pluginVersion = 0;  // getVersion
    std::string bus;        // "simulator", "replay FILE", "socketcan IFACE", "decode FILE", "listen IFACE"
    std::string trace;      // recorded trace, empty when none
    std::string pluginLog;  // copy of the plug-in's log file, empty when none
    std::string pluginStdout;
    int pluginStdoutRotations = 0;  // times plugin-stdout.log moved to .1
    std::string gpio;               // the GPIO value file the plug-in's pulses go to
    bool replayPaced = false;       // a replay at the pace of the trace's time stamps
    double replayWaitedSeconds = 0;
    SkippedFrames otherFrames;      // frames of other kinds a replay, a decode or a bus passed over
    bool otherFramesCounted = false;  // the bus counts them
    long cycles = 0;
    long cyclesWanted = 0;  // 0: open-ended
    std::string stopReason;
    bool interrupted = false;  // a signal ended the run
    std::vector<WriteResult> writes;
    bool sandboxed = false;
};

// A document for --json, indented. Paths are bytes, not always UTF-8 (a file named in
// Latin-1): such bytes become U+FFFD instead of making the dump throw.
std::string documentText(const nlohmann::json& doc);

enum class ReportFormat {
    Text,       // the table and the summary
    Json,       // one document at the end
    JsonLines,  // one object per point updated, as it comes; the summary goes to `summaryOut`
};

class Report {
public:
    // `summaryOut`: where the text summary of a --json-lines run goes (standard error);
    // otherwise it goes to `out`.
    Report(std::FILE* out, bool terminal, ReportFormat format, std::FILE* summaryOut = nullptr);

    void note(const std::string& text);
    // After every cycle: redraws the table on a terminal (at most ten times a second),
    // prints changed values and a progress line at most once a second otherwise.
    void cycle(const Host& host, const Model& model, const RunInfo& info, bool force = false);
    void finish(const Host& host, const Model& model, const RunInfo& info, const Stations* sim);
    // The same for a decode, after frames that updated points (and now and then without).
    void decoding(const Decoder& decoder, const Model& model, const RunInfo& info, bool force = false);
    void finishDecode(const Decoder& decoder, const Model& model, const RunInfo& info);

private:
    std::vector<std::string> table(const PointValues& values, const Model& model) const;
    std::string pointLine(const PointValues& values, const Point& p, size_t nameWidth) const;
    std::string progress(const Host& host, const RunInfo& info) const;
    std::string progress(const Decoder& decoder) const;
    void show(const PointValues& values, const Model& model, const std::string& progress, const std::string& cycle,
              bool force);
    void draw(std::vector<std::string> lines);
    void jsonLines(const PointValues& values, const Model& model);
    void summaryHead(std::FILE* o, const HostCounters& c, const RunInfo& info);
    void summaryTail(std::FILE* o, const RunInfo& info);
    void summary(const Host& host, const RunInfo& info, const Stations* sim);
    void summary(const Decoder& decoder, const RunInfo& info);
    nlohmann::json document(const HostCounters& c, const PointValues& values, const Model& model,
                            const RunInfo& info) const;
    void json(const Host& host, const Model& model, const RunInfo& info, const Stations* sim);

    std::FILE* m_out;
    bool m_terminal;
    ReportFormat m_format;
    bool m_json;
    std::FILE* m_summaryOut;
    std::vector<long> m_emitted;  // --json-lines: updates of each point already printed
    int m_drawn = 0;  // lines of the last drawing, to move back over them
    double m_lastDraw = -1;
    double m_lastProgress = 0;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_shown;  // last value per point printed in plain mode
};

}  // namespace tools
