// can_tulk_host: the reference host. See --help (Options.cpp) and the README.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "Config.h"
#include "Decoder.h"
#include "ExitStatus.h"
#include "Hints.h"
#include "Host.h"
#include "Model.h"
#include "Options.h"
#include "OutDir.h"
#include "Plugin.h"
#include "PollCheck.h"
#include "RecordingSource.h"
#include "Report.h"
#include "Sandbox.h"
#include "SimBus.h"
#include "SocketCanBus.h"
#include "SocketCanSource.h"
#include "Trace.h"
#include "WriteCheck.h"

using namespace tools;

namespace {

const char* const kProgram = "can_tulk_host";

volatile sig_atomic_t g_stop = 0;  // the signal that ends the run, 0 while none has come
void onSignal(int signal) { g_stop = signal; }

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "signal " + std::to_string(signal);
}

// A dropped ssh session (SIGHUP) ends a run as Ctrl-C does: the summary, the whole trace and
// the copy of the plug-in's log are what the run was for.
void stopOnSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &sa, nullptr);
}

// The plug-in's log level setting, read by the plug-in itself.
const char* const kLevelVariable = "CAN_TULK_LOG_LEVEL";

// Why a packet may ask for so many registers at most, on each kind of bus.
const std::string kSimulatedReadLimit =
    "the simulated stations answer at most " + std::to_string(Stations::kMaxRegisters) + " registers in one read";
const std::string kHostReadLimit = "the host collects at most " + std::to_string(Host::kReplySlots) +
                                   " reply frames (" + std::to_string(Host::kReplySlots * kRegistersPerFrame) +
                                   " registers) for one request";

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return code;
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

std::string displayName(const std::string& path, const char* stream) {
    return path == kStandardStream ? stream : absolute(path);
}

// A stream on a copy of `fd`, which stays what it is when fd 1 goes to the plug-in's file.
std::FILE* keep(int fd, std::string& error) {
    const int copy = ::dup(fd);
    std::FILE* f = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (!f) error = std::string("cannot keep a copy of descriptor ") + std::to_string(fd) + ": " + std::strerror(errno);
    return f;
}

// Closes a stream the run wrote; the first error on it, or empty text.
std::string closeStream(std::FILE* f) {
    const bool failed = std::ferror(f) != 0;
    const int saved = errno;
    if (std::fclose(f) != 0 || failed) return std::strerror(failed ? saved : errno);
    return std::string();
}

// Before anything runs: each --write names a point that can carry its value.
bool checkWrites(const Options& opt, const HostConfig& config, const Model& model, std::string& error) {
    for (const auto& w : opt.writes) {
        const std::string head = "--write " + w.first + "=" + w.second + ": ";
        const Point* p = model.find(w.first);
        if (!p) {
            error = head + config.path + " has no point named \"" + w.first + "\"";
            return false;
        }
        const std::string problem = writeProblem(*p, w.second);
        if (!problem.empty()) {
            error = head + problem;
            return false;
        }
    }
    return true;
}

// Waits until the trace's time `offset` after the start of the replay, and not past a signal.
class ReplayPace {
public:
    void operator()(std::chrono::microseconds offset) {
        const Clock::time_point now = Clock::now();
        if (!m_started) {
            m_started = true;
            m_start = now;
        }
        const Clock::time_point due = m_start + offset;
        while (!g_stop && Clock::now() < due)
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        m_waited += Clock::now() - now;
    }
    double waitedSeconds() const { return std::chrono::duration<double>(m_waited).count(); }

private:
    bool m_started = false;
    Clock::time_point m_start;
    Clock::duration m_waited{0};
};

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

bool levelUnset() {
    const char* level = std::getenv(kLevelVariable);
    return !level || !*level;
}

// A level the plug-in does not know logs everything; its warning would otherwise stay in
// a file nobody reads while the disk fills.
bool showLevelWarning(const PluginStdout& pluginStdout) {
    const std::string line = pluginStdout.warning(std::string(kLevelVariable) + "=\"");
    if (!line.empty()) std::fprintf(stderr, "%s: plug-in: %s\n", kProgram, line.c_str());
    return !line.empty();
}

// Closes the trace a run wrote (`writeError`: the first write that failed); false, and the
// summary names no trace, when it is not whole.
bool closeTrace(std::FILE* traceFile, std::string writeError, RunInfo& info) {
    const std::string closed = closeStream(traceFile);
    if (writeError.empty()) writeError = closed;
    if (writeError.empty()) return true;
    std::fprintf(stderr, "%s: %s: the trace is incomplete: %s\n", kProgram, info.trace.c_str(), writeError.c_str());
    info.trace.clear();
    return false;
}

// The points that never received a value while others did; the first few name the pattern,
// as a channel of hundreds would bury the run's own output.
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

int showPluginVersion(const Options& opt) {
    std::string error;
    std::FILE* out = keep(STDOUT_FILENO, error);
    if (!out) return fail(kExitFailed, error);
    if (opt.sandbox && !enterSandbox(opt.gpio, error)) return fail(kExitFailed, error);
    // The plug-in's start banner goes to standard output; only the answer belongs there.
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) return fail(kExitFailed, "cannot silence the plug-in's output");
    const std::string library = absolute(opt.library.empty() ? defaultLibrary() : opt.library);
    Plugin plugin;
    if (!plugin.load(library, error)) return fail(kExitFailed, error);
    if (opt.json) {
        const nlohmann::json doc = {{"host", kProgram}, {"hostVersion", toolsVersion()},
                                    {"library", library}, {"getVersion", plugin.version()}};
        std::fprintf(out, "%s\n", documentText(doc).c_str());
    } else {
        std::fprintf(out, "%s %s\nplug-in %s\ngetVersion %d\n", kProgram, toolsVersion().c_str(), library.c_str(),
                     int(plugin.version()));
    }
    const std::string closed = closeStream(out);
    return closed.empty() ? kExitDone : fail(kExitFailed, "standard output: " + closed);
}

ReportFormat reportFormat(const Options& opt) {
    return opt.jsonLines ? ReportFormat::JsonLines : opt.json ? ReportFormat::Json : ReportFormat::Text;
}

// --- A decode (--decode TRACE, --listen IFACE): frames from a trace or a live interface,
// the plug-in in its sandbox, nothing sent.

// The frames a decode reads; null with why and the exit status. A regular file is read
// through once by openTrace, so that a bad line anywhere in it is refused before anything
// runs; `stream` says whether the frames come as they happen (a pipe, an interface), to be
// shown as they come.
std::unique_ptr<FrameSource> decodeSource(const Options& opt, RunInfo& info, bool& stream, std::string& error,
                                          int& status) {
    if (!opt.decode.empty()) {
        status = kExitUsage;
        std::unique_ptr<FrameSource> source = openTrace(opt.decode, error);
        struct stat st;
        const bool file = opt.decode == kStandardStream ? ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)
                                                        : ::stat(opt.decode.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        stream = !file;
        info.bus = "decode " + displayName(opt.decode, kStandardInputName);
        return source;
    }
    status = kExitFailed;
    std::unique_ptr<SocketCanSource> live(new SocketCanSource);
    if (!live->open(opt.listen, error)) return nullptr;
    live->stopWhen([] { return g_stop != 0; });
    stream = true;
    info.bus = "listen " + opt.listen;
    return std::unique_ptr<FrameSource>(live.release());
}

// The exit status of a decode once its output is whole. A signal is how a --listen, or a
// --decode of a stream, ends, so unlike a run it is judged by its values all the same.
int decodeStatus(const Options& opt, const Decoder& decoder, const Model& model, const std::string& traceError) {
    if (!traceError.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, traceError.c_str());
        return opt.decode.empty() ? kExitFailed : kExitUsage;
    }
    if (decoder.counters().valuesUpdated == 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram,
                     noDecodedValueHint(decoder, opt.shortReplies == ShortReplies::Deliver, opt.timeoutMs).c_str());
        return kExitNoValues;
    }
    warnNeverUpdated(decoder.values(), model);
    return kExitDone;
}

int decode(const Options& opt, Model& model) {
    std::string error;
    RunInfo info;
    bool stream = false;
    int status = 0;
    std::unique_ptr<FrameSource> source = decodeSource(opt, info, stream, error, status);
    if (!source) return fail(status, error);

    OutDir outDir;
    if (!outDir.open(opt.out, error)) return fail(kExitFailed, error);
    std::FILE* traceFile = nullptr;
    std::unique_ptr<RecordingSource> recorder;
    FrameSource* frames = source.get();
    if (!opt.record.empty()) {
        if (!(traceFile = openRecord(opt, info, error))) return fail(kExitFailed, error);
        recorder.reset(new RecordingSource(*source, traceFile, opt.listen, traceFormatFor(opt.record)));
        frames = recorder.get();
    }
    std::FILE* out = openReport(opt, info, error);
    if (!out) return fail(kExitFailed, error);
    const bool terminal = ::isatty(::fileno(out)) == 1;
    const std::string library = opt.library.empty() ? defaultLibrary() : opt.library;
    info.gpio = kGpioValuePath;
    if (!enterSandbox(std::string(), error)) return fail(kExitFailed, error);
    info.sandboxed = true;
    std::fflush(stdout);
    PluginStdout pluginStdout(outDir.fd());
    if (!pluginStdout.open(error)) return fail(kExitFailed, outDir.path() + "/" + error);
    info.pluginStdout = outDir.path() + "/" + kPluginStdoutName;

    Report report(out, terminal, reportFormat(opt), stderr);
    Plugin plugin;
    if (!plugin.load(library, error)) return fail(kExitFailed, error);
    if (!levelUnset()) showLevelWarning(pluginStdout);
    info.pluginVersion = plugin.version();
    info.otherFramesCounted = true;

    HostSettings settings;
    settings.replyTimeout = std::chrono::milliseconds(opt.timeoutMs);
    settings.deliverShortReplies = opt.shortReplies == ShortReplies::Deliver;
    Decoder decoder(*plugin.protocol(), model, settings);
    if (!decoder.start(error)) return fail(kExitFailed, error + " (see " + info.pluginStdout + ")");
    stopOnSignals();
    report.note("sandbox: private /sys/class/gpio/gpio436/value, /mnt/logs and IPC space; nothing is sent");

    bool failed = false;
    TraceFrame frame;
    const bool showing = stream || opt.jsonLines;
    while (!g_stop && frames->next(frame)) {
        const bool updated = decoder.frame(frame);
        const long n = decoder.decoded().frames;
        if (showing && (updated || n % 256 == 0)) report.decoding(decoder, model, info);
        if (n % 256 != 0) continue;
        if (recorder && !recorder->writeError().empty()) break;
        if (!pluginStdout.rotate(error)) {
            info.stopReason = outDir.path() + "/" + error;
            failed = true;
            break;
        }
    }
    decoder.finish();
    const std::string traceError = source->error();
    info.otherFrames = source->skipped();
    if (g_stop) info.stopReason = "stopped by " + signalName(g_stop);
    else if (!failed) info.stopReason = traceError.empty() ? "end of the trace" : "the trace broke off";
    info.pluginStdoutRotations = pluginStdout.rotations();
    if (traceFile && !closeTrace(traceFile, recorder->writeError(), info)) failed = true;
    if (!outDir.copyPluginLog(info.pluginLog, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        failed = true;
    }
    report.finishDecode(decoder, model, info);
    const std::string reportError = closeStream(out);
    if (!reportError.empty()) {
        std::fprintf(stderr, "%s: the report could not be written: %s\n", kProgram, reportError.c_str());
        failed = true;
    }
    if (failed) {
        if (!info.stopReason.empty() && !g_stop) std::fprintf(stderr, "%s: %s\n", kProgram, info.stopReason.c_str());
        return kExitFailed;
    }
    return decodeStatus(opt, decoder, model, traceError);
}

int run(int argc, char** argv) {
    Options opt;
    std::string error;
    int status = 0;
    if (commandLineEnds(parseOptions(argc, argv, opt, error), error, kProgram, status)) return status;
    if (opt.pluginVersion) return showPluginVersion(opt);

    // Everything that can be wrong with the input is checked before anything runs.
    HostConfig config;
    if (!loadConfig(opt.config, config, error)) return fail(kExitUsage, error);
    for (const std::string& warning : config.warnings) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
    const bool simulate = opt.simulated();
    error = simulate ? readSizeProblem(config, Stations::kMaxRegisters, kSimulatedReadLimit)
                     : readSizeProblem(config, Host::kReplySlots * kRegistersPerFrame, kHostReadLimit);
    if (error.empty() && simulate) error = simulatedAllocationProblem(config);
    if (!error.empty()) return fail(kExitUsage, error);
    Model model(config);
    if (model.polls().empty())
        return fail(kExitUsage, config.path + ": no device has an item, so there is nothing to poll");
    if (!checkWrites(opt, config, model, error)) return fail(kExitUsage, error);
    if (opt.decoding()) return decode(opt, model);

    std::unique_ptr<SimBus> sim;
    std::unique_ptr<ReplayBus> replay;
    std::unique_ptr<SocketCanBus> socketcan;
    Bus* bus = nullptr;
    RunInfo info;
    ReplayPace pace;
    if (!opt.replay.empty()) {
        replay.reset(new ReplayBus);
        if (!replay->load(opt.replay, error)) return fail(kExitUsage, error);
        if (!opt.ignoreTimestamps) replay->pace([&pace](std::chrono::microseconds t) { pace(t); });
        bus = replay.get();
        info.bus = "replay " + displayName(opt.replay, kStandardInputName);
    } else if (!opt.iface.empty()) {
        socketcan.reset(new SocketCanBus);
        if (!socketcan->open(opt.iface, error)) return fail(kExitFailed, error);
        bus = socketcan.get();
        info.bus = "socketcan " + opt.iface;
    } else {
        sim.reset(new SimBus(config, opt.faults));
        bus = sim.get();
        info.bus = "simulator";
    }

    OutDir outDir;
    if (!outDir.open(opt.out, error)) return fail(kExitFailed, error);
    // The trace and the report are opened before the sandbox covers /mnt and /sys/class.
    std::FILE* traceFile = nullptr;
    std::unique_ptr<RecordingBus> recorder;
    if (!opt.record.empty()) {
        if (!(traceFile = openRecord(opt, info, error))) return fail(kExitFailed, error);
        recorder.reset(new RecordingBus(*bus, traceFile, config.channels.front().name, traceFormatFor(opt.record)));
        bus = recorder.get();
    }
    std::FILE* out = openReport(opt, info, error);
    if (!out) return fail(kExitFailed, error);
    const bool terminal = ::isatty(::fileno(out)) == 1;
    const std::string library = opt.library.empty() ? defaultLibrary() : opt.library;
    info.gpio = opt.gpio.empty() ? std::string(kGpioValuePath) : absolute(opt.gpio);

    if (opt.sandbox && !enterSandbox(opt.gpio, error)) return fail(kExitFailed, error);
    info.sandboxed = opt.sandbox;

    // The plug-in prints hundreds of lines per poll on standard output: they go to a file,
    // and the host writes its own output to what standard output was.
    std::fflush(stdout);
    PluginStdout pluginStdout(outDir.fd());
    if (!pluginStdout.open(error)) return fail(kExitFailed, outDir.path() + "/" + error);
    info.pluginStdout = outDir.path() + "/" + kPluginStdoutName;

    Report report(out, terminal, reportFormat(opt), stderr);
    bool failed = false;  // output lost, or the run could not go on
    Plugin plugin;
    if (!plugin.load(library, error)) return fail(kExitFailed, error);
    bool levelChecked = levelUnset();
    if (!levelChecked) levelChecked = showLevelWarning(pluginStdout);
    info.pluginVersion = plugin.version();
    info.cyclesWanted = opt.cycles;
    if (replay) info.replayPaced = !opt.ignoreTimestamps;

    HostSettings settings;
    settings.gpioValuePath = kGpioValuePath;
    settings.replyTimeout = std::chrono::milliseconds(opt.timeoutMs);
    settings.deliverShortReplies = opt.shortReplies == ShortReplies::Deliver;
    Host host(*plugin.protocol(), *bus, model, settings);
    stopOnSignals();

    if (opt.sandbox)
        report.note("sandbox: private " + std::string(opt.gpio.empty() ? "/sys/class/gpio/gpio436/value, " : "") +
                    "/mnt/logs and IPC space" + (opt.gpio.empty() ? "" : "; GPIO pulses go to " + info.gpio));
    bool writesDone = opt.writes.empty();
    long pulsesNoted = 0;
    while (!g_stop) {
        host.cycle();
        ++info.cycles;
        if (!levelChecked) {
            showLevelWarning(pluginStdout);
            levelChecked = true;
        }
        for (; pulsesNoted < host.counters().gpioPulses; ++pulsesNoted)
            report.note("GPIO 436 pulse observed (\"0\" then \"1\"), completed at poll " +
                        std::to_string(host.pulses()[size_t(pulsesNoted)]));
        if (!writesDone && host.counters().allocated) {
            // Writes go out once the stations have their addresses, as an operator would.
            for (const auto& w : opt.writes) {
                info.writes.push_back(host.write(w.first, w.second));
                const WriteResult& r = info.writes.back();
                report.note("write " + w.first + "=" + w.second + ": " + r.outcome +
                            (r.frame.empty() ? "" : " " + r.frame));
            }
            writesDone = true;
        }
        report.cycle(host, model, info);
        if (recorder && !recorder->writeError().empty()) {
            info.stopReason = "the trace could not be written: " + recorder->writeError();
            failed = true;
            break;
        }
        if (!pluginStdout.rotate(error)) {
            info.stopReason = outDir.path() + "/" + error;
            failed = true;
            break;
        }
        if (opt.cycles && info.cycles >= opt.cycles) break;
        if (bus->finished()) {
            if (replay && replay->failed()) {
                info.stopReason = "replay stopped: " + bus->lastError();
                failed = true;
            } else {
                info.stopReason = "end of the trace";
            }
            break;
        }
        if (opt.periodMs > 0 && !replay) std::this_thread::sleep_for(std::chrono::milliseconds(opt.periodMs));
    }
    const bool interrupted = g_stop != 0;
    if (interrupted) info.stopReason = "interrupted by " + signalName(g_stop);
    info.interrupted = interrupted;
    if (!writesDone)
        for (const auto& w : opt.writes) {
            WriteResult r;
            r.name = w.first;
            r.value = w.second;
            r.outcome = "not sent: the allocation never finished";
            info.writes.push_back(r);
        }
    if (socketcan) {
        info.otherFrames = socketcan->skipped();
        info.otherFramesCounted = true;
    }
    if (replay) {
        info.replayWaitedSeconds = pace.waitedSeconds();
        info.otherFrames = replay->skipped();
        info.otherFramesCounted = true;
    }
    info.pluginStdoutRotations = pluginStdout.rotations();

    // Trace and log copy first: the summary names them only when they are whole.
    if (traceFile && !closeTrace(traceFile, recorder->writeError(), info)) failed = true;
    if (!outDir.copyPluginLog(info.pluginLog, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        failed = true;
    }
    report.finish(host, model, info, sim ? &sim->stations() : nullptr);
    const std::string reportError = closeStream(out);
    if (!reportError.empty()) {
        std::fprintf(stderr, "%s: the report could not be written: %s\n", kProgram, reportError.c_str());
        failed = true;
    }
    // Which status wins when several apply: output that is not whole (1) before all; then a
    // run that gave no value at all (3), the cause that also kept the writes back; then a
    // write not sent (1). A run ended by a signal is not judged by its values: it was cut short.
    const auto unsentWrites = [&info]() {
        bool unsent = false;
        for (const WriteResult& w : info.writes) {
            if (w.sent) continue;
            std::fprintf(stderr, "%s: --write %s=%s: %s\n", kProgram, w.name.c_str(), w.value.c_str(), w.outcome.c_str());
            unsent = true;
        }
        return unsent;
    };
    if (failed) {
        if (!info.stopReason.empty() && !interrupted) std::fprintf(stderr, "%s: %s\n", kProgram, info.stopReason.c_str());
        unsentWrites();
        return kExitFailed;
    }
    if (!interrupted && host.counters().valuesUpdated == 0) {
        HintFacts facts;
        facts.counters = &host.counters();
        facts.faults = sim ? &opt.faults : nullptr;
        facts.replay = replay != nullptr;
        facts.deliverShortReplies = settings.deliverShortReplies;
        facts.pluginStdout = info.pluginStdout;
        std::fprintf(stderr, "%s: %s\n", kProgram, noValueHint(facts, info.cycles).c_str());
        unsentWrites();
        return kExitNoValues;
    }
    if (!interrupted) warnNeverUpdated(host.values(), model);
    return unsentWrites() ? kExitFailed : kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    // The plug-in's logging thread runs until the process ends; leave without running
    // static destructors under it.
    std::fflush(nullptr);
    _exit(rc);
}
