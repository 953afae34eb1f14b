// can_tulk_host: the reference host. See --help (Options.cpp) and the README.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Config.h"
#include "Host.h"
#include "Model.h"
#include "Options.h"
#include "Plugin.h"
#include "Report.h"
#include "Sandbox.h"
#include "SimBus.h"
#include "SocketCanBus.h"
#include "Trace.h"

using namespace tools;

namespace {

const char* const kPluginLog = "/mnt/logs/vomra_protocol_rombeska.out";

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "can_tulk_host: %s\n", message.c_str());
    return code;
}

bool makeDirs(const std::string& path) {
    std::string sofar;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!sofar.empty() && ::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) sofar += path[i];
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = ok && std::fwrite(buf, 1, n, out) == n;
    std::fclose(in);
    return std::fclose(out) == 0 && ok;
}

// Info lines reach the log file through the plug-in's background thread; wait until the
// file stops growing before taking the copy.
std::string copyPluginLog(const std::string& outDir) {
    off_t last = sizeOf(kPluginLog);
    for (int i = 0, still = 0; i < 60 && still < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const off_t now = sizeOf(kPluginLog);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    const std::string base = outDir + "/vomra_protocol_rombeska.out";
    if (!copyFile(kPluginLog, base)) return std::string();
    for (int k = 0; k <= 4; ++k) {
        const std::string rotated = std::string(kPluginLog) + "." + std::to_string(k);
        if (sizeOf(rotated) >= 0) copyFile(rotated, base + "." + std::to_string(k));
    }
    return absolute(base);
}

int run(int argc, char** argv) {
    Options opt;
    std::string error;
    int status = 0;
    if (commandLineEnds(parseOptions(argc, argv, opt, error), error, "can_tulk_host", status)) return status;

    // Everything that can be wrong with the input is checked before anything runs.
    HostConfig config;
    if (!loadConfig(opt.config, config, error)) return fail(2, error);
    Model model(config);
    for (const auto& w : opt.writes)
        if (!model.find(w.first))
            return fail(2, "--write " + w.first + "=" + w.second + ": " + opt.config +
                               " has no point named \"" + w.first + "\"");

    std::unique_ptr<SimBus> sim;
    std::unique_ptr<ReplayBus> replay;
    std::unique_ptr<SocketCanBus> socketcan;
    Bus* bus = nullptr;
    RunInfo info;
    if (!opt.replay.empty()) {
        replay.reset(new ReplayBus);
        if (!replay->load(opt.replay, error)) return fail(2, error);
        bus = replay.get();
        info.bus = "replay " + opt.replay;
    } else if (!opt.iface.empty()) {
        socketcan.reset(new SocketCanBus);
        if (!socketcan->open(opt.iface, error)) return fail(1, error);
        bus = socketcan.get();
        info.bus = "socketcan " + opt.iface;
    } else {
        sim.reset(new SimBus(config, opt.faults));
        bus = sim.get();
        info.bus = "simulator";
    }

    if (!makeDirs(opt.out)) return fail(1, opt.out + ": cannot create the output directory: " + std::strerror(errno));
    std::FILE* traceFile = nullptr;
    std::unique_ptr<RecordingBus> recorder;
    if (!opt.record.empty()) {
        traceFile = std::fopen(opt.record.c_str(), "w");
        if (!traceFile) return fail(1, opt.record + ": cannot write the trace: " + std::strerror(errno));
        recorder.reset(new RecordingBus(*bus, traceFile, config.channels.front().name));
        bus = recorder.get();
        info.trace = absolute(opt.record);
    }
    const std::string library = opt.library.empty() ? defaultLibrary() : opt.library;
    const std::string outDir = absolute(opt.out);

    if (opt.sandbox && !enterSandbox(error)) return fail(1, error);
    info.sandboxed = opt.sandbox;

    // The plug-in prints hundreds of lines per poll on standard output: they go to a file,
    // and the host writes its own output to what standard output was.
    std::fflush(stdout);
    const int screen = ::dup(1);
    std::FILE* out = screen >= 0 ? ::fdopen(screen, "w") : nullptr;
    if (!out) return fail(1, std::string("cannot keep standard output: ") + std::strerror(errno));
    info.pluginStdout = outDir + "/plugin-stdout.log";
    const int sink = ::open(info.pluginStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (sink < 0 || ::dup2(sink, 1) < 0)
        return fail(1, info.pluginStdout + ": cannot redirect the plug-in's output: " + std::strerror(errno));
    ::close(sink);

    Report report(out, ::isatty(screen) == 1, opt.json);
    int rc = 0;
    {
        Plugin plugin;
        if (!plugin.load(library, error)) return fail(1, error);
        info.config = absolute(opt.config);
        info.library = absolute(library);
        info.cyclesWanted = opt.cycles;

        HostSettings settings;
        settings.gpioValuePath = kGpioValuePath;
        settings.replyTimeout = std::chrono::milliseconds(opt.timeoutMs);
        settings.deliverShortReplies = opt.shortReplies == ShortReplies::Deliver;
        Host host(*plugin.protocol(), *bus, model, settings);

        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onSignal;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);

        if (opt.sandbox)
            report.note("sandbox: private /sys/class/gpio/gpio436/value, /mnt/logs and IPC space");
        bool writesDone = opt.writes.empty();
        long pulsesNoted = 0;
        while (!g_stop) {
            host.cycle();
            ++info.cycles;
            for (; pulsesNoted < host.counters().gpioPulses; ++pulsesNoted)
                report.note("GPIO 436 pulse observed (\"0\" then \"1\"), completed at poll " +
                            std::to_string(host.pulses()[size_t(pulsesNoted)]));
            if (!writesDone && host.counters().allocated) {
                // Writes go out once the stations have their addresses, as an operator would.
                for (const auto& w : opt.writes) {
                    info.writes.push_back(host.write(w.first, w.second));
                    report.note("write " + w.first + "=" + w.second + ": " + info.writes.back().outcome);
                }
                writesDone = true;
            }
            report.cycle(host, model, info);
            if (opt.cycles && info.cycles >= opt.cycles) break;
            if (bus->finished()) {
                if (replay && replay->position() < replay->size()) {
                    info.stopReason = "replay stopped: " + bus->lastError();
                    rc = 1;
                } else {
                    info.stopReason = "end of the trace";
                }
                break;
            }
            if (opt.periodMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.periodMs));
        }
        if (g_stop) info.stopReason = "interrupted";
        if (traceFile) std::fflush(traceFile);

        info.pluginLog = copyPluginLog(outDir);
        report.finish(host, model, info, sim ? &sim->stations() : nullptr);
        if (!info.stopReason.empty() && rc != 0)
            std::fprintf(stderr, "can_tulk_host: %s\n", info.stopReason.c_str());
    }
    if (traceFile) std::fclose(traceFile);
    std::fflush(out);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    // The plug-in's logging thread runs until the process ends; leave without running
    // static destructors under it.
    std::fflush(nullptr);
    _exit(rc);
}
