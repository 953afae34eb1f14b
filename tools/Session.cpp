#include "Session.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Hints.h"
#include "Sandbox.h"
#include "StandardStreams.h"

namespace tools {

namespace {

volatile sig_atomic_t g_stop = 0;  // the signal that ends the run, 0 while none has come
void onSignal(int signal) { g_stop = signal; }

// The plug-in's log level setting, read by the plug-in itself.
const char* const kLevelVariable = "CAN_TULK_LOG_LEVEL";

bool levelUnset() {
    const char* level = std::getenv(kLevelVariable);
    return !level || !*level;
}

// The trace a run writes (--record), opened before the sandbox covers /mnt and /sys/class;
// null with why.
std::FILE* openRecord(const Options& opt, RunInfo& info, std::string& error) {
    std::FILE* f = opt.record == kStandardStream ? keep(STDOUT_FILENO, error) : std::fopen(opt.record.c_str(), "w");
    if (!f) {
        error = opt.record + ": cannot write the trace: " + std::strerror(errno);
        return nullptr;
    }
    info.trace = displayName(opt.record, kStandardOutputName);
    return f;
}

// The stream of the report (with the trace on standard output, standard error), and the
// names the report gives the configuration and the plug-in; null with why.
std::FILE* openReport(const Options& opt, RunInfo& info, std::string& error) {
    std::FILE* out = keep(opt.record == kStandardStream ? STDERR_FILENO : STDOUT_FILENO, error);
    info.config = displayName(opt.config, kStandardInputName);
    info.library = absolute(opt.library.empty() ? defaultLibrary() : opt.library);
    return out;
}

}  // namespace

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return code;
}

// A dropped ssh session (SIGHUP) ends a run as Ctrl-C does: the summary, the whole trace and
// the copy of the plug-in's log are what the run was for.
void stopOnSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &sa, nullptr);
}

int stopSignal() { return g_stop; }

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "signal " + std::to_string(signal);
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

std::string displayName(const std::string& path, const char* stream) {
    return path == kStandardStream ? stream : absolute(path);
}

std::FILE* keep(int fd, std::string& error) {
    const int copy = ::dup(fd);
    std::FILE* f = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (!f) error = std::string("cannot keep a copy of descriptor ") + std::to_string(fd) + ": " + std::strerror(errno);
    return f;
}

std::string closeStream(std::FILE* f) {
    const bool failed = std::ferror(f) != 0;
    const int saved = errno;
    if (std::fclose(f) != 0 || failed) return std::strerror(failed ? saved : errno);
    return std::string();
}

ReportFormat reportFormat(const Options& opt) {
    return opt.jsonLines ? ReportFormat::JsonLines : opt.json ? ReportFormat::Json : ReportFormat::Text;
}

HostSettings hostSettings(const Options& opt) {
    HostSettings settings;
    settings.replyTimeout = std::chrono::milliseconds(opt.timeoutMs);
    settings.deliverShortReplies = opt.shortReplies == ShortReplies::Deliver;
    return settings;
}

// The first few names show the pattern, as a channel of hundreds would bury the run's own
// output.
void warnNeverUpdated(const PointValues& values, const Model& model) {
    const std::vector<std::string> never = pointsNeverUpdated(values, model);
    if (never.empty()) return;
    constexpr size_t kNamesShown = 10;
    std::string names;
    for (size_t i = 0; i < never.size() && i < kNamesShown; ++i) names += (i ? ", " : "") + never[i];
    if (never.size() > kNamesShown) names += " and " + std::to_string(never.size() - kNamesShown) + " more";
    std::fprintf(stderr, "%s: warning: %zu of %zu points never received a value: %s\n", kProgram, never.size(),
                 model.points().size(), names.c_str());
}

bool Session::openFiles(std::string& error) {
    if (!m_outDir.open(m_opt.out, error)) return false;
    return m_opt.record.empty() || (m_trace = openRecord(m_opt, info, error)) != nullptr;
}

bool Session::start(bool sandbox, const std::string& gpio, std::string& error) {
    if (!(m_out = openReport(m_opt, info, error))) return false;
    const bool terminal = ::isatty(::fileno(m_out)) == 1;
    const std::string library = m_opt.library.empty() ? defaultLibrary() : m_opt.library;

    if (sandbox && !enterSandbox(gpio, error)) return false;
    info.sandboxed = sandbox;

    // The plug-in prints hundreds of lines per poll on standard output: they go to a file,
    // and the host writes its own output to what standard output was.
    std::fflush(stdout);
    m_pluginStdout.reset(new PluginStdout(m_outDir.fd()));
    if (!m_pluginStdout->open(error)) {
        error = m_outDir.path() + "/" + error;
        return false;
    }
    info.pluginStdout = m_outDir.path() + "/" + kPluginStdoutName;

    m_report.reset(new Report(m_out, terminal, reportFormat(m_opt), stderr));
    if (!m_plugin.load(library, error)) return false;
    info.pluginVersion = m_plugin.version();
    return true;
}

// A level the plug-in does not know logs everything; its warning would otherwise stay in
// a file nobody reads while the disk fills.
bool Session::showLevelWarning() {
    if (levelUnset()) return true;
    const std::string line = m_pluginStdout->warning(std::string(kLevelVariable) + "=\"");
    if (!line.empty()) std::fprintf(stderr, "%s: plug-in: %s\n", kProgram, line.c_str());
    return !line.empty();
}

bool Session::rotatePluginStdout() {
    std::string error;
    if (m_pluginStdout->rotate(error)) return true;
    info.stopReason = m_outDir.path() + "/" + error;
    return false;
}

bool Session::closeFiles(const std::string& traceWriteError) {
    info.pluginStdoutRotations = m_pluginStdout->rotations();
    bool whole = !m_trace || closeTrace(traceWriteError);
    std::string error;
    if (!m_outDir.copyPluginLog(info.pluginLog, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        whole = false;
    }
    return whole;
}

// The summary names no trace that is not whole.
bool Session::closeTrace(std::string writeError) {
    const std::string closed = closeStream(m_trace);
    if (writeError.empty()) writeError = closed;
    if (writeError.empty()) return true;
    std::fprintf(stderr, "%s: %s: the trace is incomplete: %s\n", kProgram, info.trace.c_str(), writeError.c_str());
    info.trace.clear();
    return false;
}

bool Session::closeReport() {
    const std::string reportError = closeStream(m_out);
    if (reportError.empty()) return true;
    std::fprintf(stderr, "%s: the report could not be written: %s\n", kProgram, reportError.c_str());
    return false;
}

void Session::tellStopReason(bool signalled) const {
    if (!info.stopReason.empty() && !signalled) std::fprintf(stderr, "%s: %s\n", kProgram, info.stopReason.c_str());
}

}  // namespace tools
