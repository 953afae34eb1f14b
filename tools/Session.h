// What a run of can_tulk_host (PollRun.h) and a decode (DecodeRun.h) share around the
// plug-in, taken up in this order:
//
//   openFiles()    the output folder (--out) and the trace (--record): both before the
//                  sandbox covers /mnt and /sys/class
//   start()        the report's stream (standard output as it was; standard error when the
//                  trace takes standard output), the sandbox, the plug-in's standard output
//                  in its file, the report, the plug-in itself
//   closeFiles()   at the end, the trace and the copy of the plug-in's log first: the
//                  summary names them only when they are whole
//   closeReport()  after the summary
//
// and the signals that end either, SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "Host.h"
#include "Model.h"
#include "Options.h"
#include "OutDir.h"
#include "Plugin.h"
#include "Report.h"

namespace tools {

constexpr const char* kProgram = "can_tulk_host";

// "can_tulk_host: MESSAGE" on standard error; returns `code`, the exit status.
int fail(int code, const std::string& message);

// From now on SIGINT, SIGTERM and SIGHUP end the run as its end would.
void stopOnSignals();
// The signal that ends the run, 0 while none has come.
int stopSignal();
// "SIGINT", "SIGTERM", "SIGHUP".
std::string signalName(int signal);

// The path made absolute, or as it is when it does not exist.
std::string absolute(const std::string& path);
// How the summary names a file given on the command line: `stream` for "-".
std::string displayName(const std::string& path, const char* stream);
// A stream on a copy of `fd`, which stays what it is when fd 1 goes to the plug-in's file;
// null with why.
std::FILE* keep(int fd, std::string& error);
// Closes a stream the run wrote; the first error on it, or empty text.
std::string closeStream(std::FILE* f);

ReportFormat reportFormat(const Options& opt);
HostSettings hostSettings(const Options& opt);
// The warning on standard error of the points that never received a value while others did.
void warnNeverUpdated(const PointValues& values, const Model& model);

class Session {
public:
    explicit Session(const Options& opt) : m_opt(opt) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False with why (exit status kExitFailed).
    bool openFiles(std::string& error);
    // The trace --record writes, null without one; it stays the session's to close.
    std::FILE* trace() const { return m_trace; }
    // With `sandbox`, the plug-in runs in it, its pulses going to `gpio` (empty: a private
    // GPIO value file). False with why (exit status kExitFailed).
    bool start(bool sandbox, const std::string& gpio, std::string& error);

    Report& report() { return *m_report; }
    ProtocolI& protocol() const { return *m_plugin.protocol(); }
    // The plug-in's warning of a log level it does not know, on standard error once it has
    // written it; true when there is nothing more to look for.
    bool showLevelWarning();
    // After a cycle: keeps the plug-in's standard output within its files; false, with the
    // stop reason, when that failed.
    bool rotatePluginStdout();

    // `traceWriteError`: the first write to the trace that failed. False when the trace or
    // the log copy is not whole (said on standard error).
    bool closeFiles(const std::string& traceWriteError);
    // False when the report lost output (said on standard error).
    bool closeReport();
    // The reason a failed run stopped, on standard error unless a signal stopped it.
    void tellStopReason(bool signalled) const;

    // What the summary says of the run.
    RunInfo info;

private:
    bool closeTrace(std::string writeError);

    const Options& m_opt;
    OutDir m_outDir;
    std::FILE* m_trace = nullptr;
    std::FILE* m_out = nullptr;
    std::unique_ptr<PluginStdout> m_pluginStdout;
    std::unique_ptr<Report> m_report;
    Plugin m_plugin;
};

}  // namespace tools
