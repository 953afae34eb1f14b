// can_tulk_stations: the simulated stations on a SocketCAN interface. See --help and
// StationService.h.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "Config.h"
#include "ExitStatus.h"
#include "Gpio.h"
#include "PollCheck.h"
#include "SocketCanBus.h"
#include "StandardStreams.h"
#include "StationService.h"
#include "Stations.h"
#include "Trace.h"

using namespace tools;

namespace {

// The handler does no more than set this flag, since little else is allowed in a signal handler;
// the loop in run() looks at it between steps.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// How long one wait for a frame lasts, and so how often the GPIO line is read while the bus
// is quiet: the plug-in holds the line low for four polls, far longer than this.
constexpr std::chrono::milliseconds kGpioInterval{1};

// What the command line leaves out keeps the value set here: gpio stays at the default path, and
// an empty record means that no trace is written.
struct StationOptions {
    std::string iface;
    std::string config;
    std::string gpio = kGpioValuePath;
    std::string record;  // trace file to write; kStandardStream: standard output
    SimFaults faults;
};

const char* const kDescription =
    R"(Runs the simulated battery-management stations of a configuration on a SocketCAN
interface, as the reference host's --simulate runs them in process: they answer
allocation frames on 0x7F0 after a pulse of the GPIO line, answer register reads
and apply writes. The GPIO line is read through its value file, as a station wired
to the controller's output would see it. Runs until SIGINT, SIGTERM or SIGHUP.
A --config of - is standard input.

Standard output has one line per event, for people and for scripts that grep:
  listening: IFACE, stations 1 2, GPIO PATH
  pulse N: GPIO PATH went 0 then 1, every station waits for its address
  allocation: station K answered
  allocation: station K answered as station J (wrong-station fault)
  write: station K register 0xRRRR value V
and at the end:
  summary: N pulses, N allocation replies, N read replies, N writes applied, ...
  registers: station K 0xRRRR=V 0xRRRR=V ...
With --record - the trace takes standard output, and these lines go to standard error.)";

const char* const kFooter =
    "Exit status: 0 stopped by a signal, 1 the run failed (the interface, the GPIO value file,\n"
    "a reply that could not be sent), 2 wrong command line or configuration.";

// Each option is bound to a field of `o` by reference, so the fields are filled while
// parseCommandLine runs, and `o` must outlive that call.
Parsed parse(int argc, char** argv, StationOptions& o, std::string& text) {
    CLI::App app;
    setUpApp(app, "Usage: can_tulk_stations --iface NAME --config FILE [options]", kDescription, kFooter);
    app.add_option("-i,--iface", o.iface, "the SocketCAN interface to answer on, such as vcan0 or can0")
        ->type_name("NAME")->required()->group("Bus and stations");
    app.add_option("-c,--config", o.config,
                   "the reference host's configuration (JSON, at most " + std::to_string(kConfigLimit >> 20) +
                       " MiB); each\n"
                       "station's \"registers\" are its register map; a packet may read\n" +
                       std::to_string(Stations::kMaxRegisters) + " registers at most")
        ->type_name("FILE")->required()->group("Bus and stations");
    app.add_option("-g,--gpio", o.gpio,
                   "the value file of the GPIO line the stations are wired to\n"
                   "(default " + std::string(kGpioValuePath) + ")")
        ->type_name("PATH")->group("Bus and stations");
    app.add_option("--record", o.record,
                   "write every frame received and sent, as the stations see the bus\n"
                   "(R the host's requests, T their answers): pcapng for a FILE ending\n"
                   "in .pcapng (Wireshark), else a candump log; - is standard output")
        ->type_name("FILE")->group("Bus and stations");
    addFaultOptions(app, o.faults,
                    "Fault injection (rates from 0 to 1, drawn from one seeded generator)");
    return parseCommandLine(app, argc, argv, "can_tulk_stations", "Output", text);
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "can_tulk_stations: %s\n", message.c_str());
    return code;
}

// Closes the trace (standard output stays open, flushed); empty text, or the first thing
// that went wrong with it.
std::string closeTrace(std::FILE* trace, const RecordingBus& recorder) {
    // The error flag is read before the stream is closed, because a FILE must not be touched after
    // fclose. Closing or flushing pushes out what is still buffered, so a full disk may show only
    // there, and its result has to be checked too.
    const bool unwritten = std::ferror(trace) != 0;
    const int saved = errno;
    const int closed = trace == stdout ? std::fflush(trace) : std::fclose(trace);
    // The recorder's own text is preferred; the stream's state is consulted only when it has none.
    if (!recorder.writeError().empty()) return recorder.writeError();
    if (unwritten || closed != 0) return std::strerror(unwritten ? saved : errno);
    return std::string();
}

// Checks come before effects: command line and configuration (kExitUsage), then GPIO file,
// interface and trace file (kExitFailed), and only then the signal handlers, the loop and the
// closing lines.
int run(int argc, char** argv) {
    StationOptions opt;
    std::string text;
    int status = 0;
    if (commandLineEnds(parse(argc, argv, opt, text), text, "can_tulk_stations", status)) return status;
    HostConfig config;
    if (!loadConfig(opt.config, config, text)) return fail(kExitUsage, text);
    text = readSizeProblem(config, Stations::kMaxRegisters,
                           "these stations answer at most " + std::to_string(Stations::kMaxRegisters) +
                               " registers in one read");
    if (!text.empty()) return fail(kExitUsage, text);
    if (::access(opt.gpio.c_str(), R_OK) != 0)
        return fail(kExitFailed, "cannot read the GPIO value file " + opt.gpio + ": " + std::strerror(errno) +
                           " (export the line first, or give --gpio)");
    // Declared before the recorder that wraps it, so it is destroyed after it.
    SocketCanBus socketcan;
    if (!socketcan.open(opt.iface, text)) return fail(kExitFailed, text);
    const bool traceOnStdout = opt.record == kStandardStream;
    std::FILE* trace = nullptr;
    if (!opt.record.empty()) {
        // "w" empties an existing file, so the trace is opened only once the configuration, the
        // GPIO file and the interface have passed; a run refused earlier leaves an old trace as it
        // was.
        trace = traceOnStdout ? stdout : std::fopen(opt.record.c_str(), "w");
        if (!trace) return fail(kExitFailed, opt.record + ": cannot write the trace: " + std::strerror(errno));
    }
    std::unique_ptr<RecordingBus> recorder;
    if (trace) recorder.reset(new RecordingBus(socketcan, trace, opt.iface, traceFormatFor(opt.record)));
    // With a recorder, the service reaches the socket through it, which is how the frames get into
    // the trace. The cast gives both branches of the conditional a common type.
    Bus& bus = recorder ? static_cast<Bus&>(*recorder) : socketcan;
    std::FILE* events = traceOnStdout ? stderr : stdout;
    const auto traceLost = [&opt](const std::string& why) {
        std::fprintf(stderr, "can_tulk_stations: %s: the trace is incomplete: %s\n", opt.record.c_str(), why.c_str());
    };

    // Cleared to zero, the structure asks for no flags. Until the handlers are in place a signal
    // has its usual effect; afterwards it ends the loop, and the summary is still printed.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;  // no SA_RESTART: the wait for a frame ends at once
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &sa, nullptr);

    Stations stations(config, opt.faults);
    std::string numbers;
    // Each number brings its own leading space, so stations 1 and 2 give "stations 1 2" in the
    // line below.
    for (int n : stations.numbers()) numbers += " " + std::to_string(n);
    std::fprintf(events, "listening: %s, stations%s, GPIO %s\n", opt.iface.c_str(), numbers.c_str(), opt.gpio.c_str());
    // Output to a pipe is buffered in blocks, so without this flush a script waiting for the
    // listening line might not see it while the service runs.
    std::fflush(events);
    StationService service(stations, bus, opt.gpio, events);
    bool traceFailed = false;
    while (!g_stop) {
        service.step(kGpioInterval);
        // The flag keeps the report to one, however many steps follow the failure.
        if (recorder && !traceFailed && !recorder->writeError().empty()) {
            // The stations go on answering: the bus needs them more than the trace.
            traceFailed = true;
            traceLost(recorder->writeError());
        }
    }
    for (const std::string& line : summaryLines(stations)) std::fprintf(events, "%s\n", line.c_str());
    bool failed = service.sendErrors() != 0;
    if (recorder) {
        const std::string lost = closeTrace(trace, *recorder);
        // A loss reported in the loop is not printed again, but whatever closeTrace returns still
        // counts towards the exit status.
        if (!lost.empty() && !traceFailed) traceLost(lost);
        failed = failed || !lost.empty();
    }
    // fflush shows a failure in the last lines, ferror one in an earlier line; either makes the
    // run fail even when the stations and the trace did well.
    if (std::fflush(events) != 0 || std::ferror(events))
        return fail(kExitFailed, std::string(traceOnStdout ? "standard error" : "standard output") +
                                     ": the event lines could not be written: " + std::strerror(errno));
    return failed ? kExitFailed : kExitDone;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
