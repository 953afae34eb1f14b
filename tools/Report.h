// What the host shows: a live table of the data points (redrawn in place on a terminal,
// plain lines otherwise), a progress line, notes (GPIO pulses, writes), and at the end a
// summary of counters, or with --json one machine-readable document.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Host.h"
#include "Model.h"
#include "Stations.h"
#include "TraceReader.h"

namespace tools {

struct RunInfo {
    std::string config;
    std::string library;
    int32_t pluginVersion = 0;  // getVersion
    std::string bus;        // "simulator", "replay FILE", "socketcan IFACE"
    std::string trace;      // recorded trace, empty when none
    std::string pluginLog;  // copy of the plug-in's log file, empty when none
    std::string pluginStdout;
    int pluginStdoutRotations = 0;  // times plugin-stdout.log moved to .1
    std::string gpio;               // the GPIO value file the plug-in's pulses go to
    bool replayPaced = false;       // a replay at the pace of the trace's time stamps
    double replayWaitedSeconds = 0;
    SkippedFrames replaySkipped;    // frames of other kinds the replay passed over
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

class Report {
public:
    Report(std::FILE* out, bool terminal, bool json);

    void note(const std::string& text);
    // After every cycle: redraws the table on a terminal (at most ten times a second),
    // prints changed values and a progress line at most once a second otherwise.
    void cycle(const Host& host, const Model& model, const RunInfo& info, bool force = false);
    void finish(const Host& host, const Model& model, const RunInfo& info, const Stations* sim);

private:
    std::vector<std::string> table(const Host& host, const Model& model) const;
    std::string pointLine(const Host& host, const Point& p, size_t nameWidth) const;
    std::string progress(const Host& host, const RunInfo& info) const;
    void summary(const Host& host, const RunInfo& info, const Stations* sim);
    void json(const Host& host, const Model& model, const RunInfo& info, const Stations* sim);

    std::FILE* m_out;
    bool m_terminal;
    bool m_json;
    int m_drawn = 0;  // lines of the last drawing, to move back over them
    double m_lastDraw = -1;
    double m_lastProgress = 0;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_shown;  // last value per point printed in plain mode
};

}  // namespace tools
