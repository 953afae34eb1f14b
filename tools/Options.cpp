/*
 * Turns the command line into an Options value, or into a text for the user when there is nothing
 * to run. parseOptions() registers the options with CLI11, most of them bound to fields of the
 * caller's Options and a few to locals, lets parseCommandLine() fill them, and then translates the
 * locals. Checks on a single value are validators that run during the parse. Rules between options
 * wait for conflicts(), which needs the finished Options and hands a decode or listen on to
 * decodeConflicts(). Both return the first disagreement as a sentence and an empty string for
 * none.
 */
#include "Options.h"

#include "ExitStatus.h"
#include "Gpio.h"
#include "Pcapng.h"
#include "Plugin.h"
#include "TraceReader.h"

namespace tools {

namespace {

const char* const kUsage = "Usage: can_tulk_host --config FILE [options]";

const char* const kDescription =
    R"(Runs libcan_tulk.so as the data-acquisition host does (dlopen, CreateInstance,
queryInterface, then onRead / isResponseOK / onResponse / onWrite per poll) against
simulated stations, a recorded trace or a real CAN interface, and shows the data points.
With --decode or --listen it sends nothing: it decodes the polls of another host (the
host service) from a trace or a live interface with the plug-in, into the values that
host got. A FILE of - is standard input (--config, --replay, --decode) or standard
output (--record).)";

// The statuses are a promise to scripts that call the program, so this text has to change together
// with the code that returns them.
const char* const kFooter =
    "Exit status: 0 done, 1 the run failed (output lost, a write not sent, a replay that\n"
    "diverged), 2 wrong command line, configuration or trace (nothing ran; a trace read\n"
    "from a pipe is decoded up to its bad line), 3 the run ended without a single value\n"
    "updated (a hint on standard error says where to look; it stays 3 when the dead bus\n"
    "also kept a write back, which is named too).\n"
    "SIGINT, SIGTERM and SIGHUP end a run as its end would: summary, trace, log copy,\n"
    "and status 0 whatever the values, unless a write was not sent. They are how a\n"
    "--listen, or a --decode of a stream, ends: those are judged by their values.";

// CLI11 groups options by comparing these strings, so options given the same constant end up under
// one heading of the help.
const char* const kConfigGroup = "Configuration and plug-in";
const char* const kBusGroup = "Bus (one of)";
const char* const kRunGroup = "Running";
const char* const kFaultGroup =
    "Fault injection for the simulator (rates from 0 to 1, drawn from one seeded generator)";
const char* const kOutputGroup = "Output";

// Follows the CLI11 convention for validators: the returned string is the error, and an empty one
// accepts the value. It requires a sign with a name before it, so "=450" and "charge_limit" are
// refused; what follows the sign is not examined here.
CLI::Validator nameValue() {
    return CLI::Validator(
        [](std::string& text) {
            // The first sign separates name and value, so in "a=b=c" the name is "a" and the value
            // "b=c". parseOptions() splits at the same place, and the two must stay alike.
            const size_t at = text.find('=');
            if (at == std::string::npos || at == 0)
                return "needs NAME=VALUE, such as --write charge_limit=450, not \"" + text + "\"";
            return std::string();
        },
        "", "NAME=VALUE");
}

// What the options say together; empty when they agree.
// What the options say together about a --decode or --listen; empty when they agree.
std::string decodeConflicts(const Options& o, const CLI::App& app) {
    // Looking at o.decode alone is enough to tell the two apart, because conflicts() has already
    // refused a command line that gives both.
    const std::string mode = !o.decode.empty() ? "--decode" : "--listen";
    const std::string ends = !o.decode.empty() ? "it ends with the trace" : "it ends with a signal";
    if (!o.sandbox)
        return mode + " always runs the plug-in in its sandbox, so that it pulses no real GPIO line and writes "
                      "no real /mnt/logs while another host polls the bus: leave out --no-sandbox";
    if (!o.gpio.empty()) return mode + " keeps the plug-in's GPIO pulses in the sandbox, so --gpio has no place here";
    if (!o.writes.empty())
        return mode + " sends nothing, so --write has no place here (the summary lists the writes on the bus)";
    // The defaults of cycles and period are ordinary values, so the fields cannot show whether the
    // user typed them. The count can: "--period 100" is refused here although 100 is the default.
    if (app.count("--cycles") > 0) return "--cycles counts poll cycles of the host's own, which " + mode + " makes none of: " + ends;
    if (app.count("--period") > 0) return "--period paces polls of the host's own, which " + mode + " makes none of";
    // conflicts() returns through this function before its own later checks, so a rule that also
    // concerns a decode or listen belongs either here or above that return.
    if (o.config == kStandardStream && o.decode == kStandardStream)
        return "--config - and --decode - cannot both read standard input";
    return std::string();
}

// What the options say together; empty when they agree.
std::string conflicts(const Options& o, const CLI::App& app) {
    // These flags record what was typed, not what was stored. CLI11 throws when count() is asked
    // for a name that was never added, so each name used here must match one registered in
    // parseOptions() or addFaultOptions().
    const bool simulate = app.count("--simulate") > 0;
    const bool replay = app.count("--replay") > 0;
    const bool iface = app.count("--iface") > 0;
    const bool decode = app.count("--decode") > 0 || app.count("--listen") > 0;
    // Each option adds 0 or 1, so "--replay x --iface can0" sums to 2 and is refused. A sum of 0
    // is fine and means the simulator, the default. The checks below rely on at most one bus being
    // chosen.
    if (int(simulate) + int(replay) + int(iface) + int(app.count("--decode") > 0) + int(app.count("--listen") > 0) > 1)
        return "--simulate, --replay, --iface, --decode and --listen exclude each other: choose one bus";
    // --plugin-version only loads the plug-in and exits, so it is the one case that goes on
    // without a configuration.
    if (o.config.empty() && !o.pluginVersion)
        return "--config FILE is required (for example --config examples/two-stations.json)";
    // Standard input can be read to its end only once, so the second reader would find nothing
    // left.
    if (o.config == kStandardStream && o.replay == kStandardStream)
        return "--config - and --replay - cannot both read standard input";
    if (o.json && o.record == kStandardStream)
        return "--json and --record - would both write to standard output, and a JSON document shares its "
               "stream with no other text: record to a file (--record FILE), or leave out --json (the report "
               "then goes to standard error)";
    if (o.json && o.jsonLines)
        return "--json and --json-lines exclude each other: one document at the end, or one line per update as it comes";
    if (o.jsonLines && o.record == kStandardStream)
        return "--json-lines and --record - would both write to standard output: record to a file (--record FILE)";
    // A decode, a listen, a real bus and the simulator all fail this test, since replay is the
    // only mode whose pace the flag changes.
    if (o.ignoreTimestamps && !replay)
        return "--ignore-timestamps only changes the pace of a --replay";
    if (replay && app.count("--period") > 0)
        return "--period does not pace a --replay: it follows the trace's own time stamps, or none "
               "with --ignore-timestamps";
    // Without any bus option the simulator runs, so fault options are accepted there even if
    // --simulate was not typed. The loop reports the first one found in the order of this list; a
    // new fault option has to be added to it to be refused on the other buses.
    if (!simulate && (replay || iface || decode)) {
        for (const char* fault : {"--drop-rate", "--truncate-rate", "--wrong-station", "--noise", "--seed"})
            if (app.count(fault) > 0)
                return std::string(fault) + " acts on the simulated stations only, not on " +
                       (replay ? "a --replay" : iface ? "a real bus (--iface)" : "a --decode or --listen");
    }
    // Returning here keeps a decode or listen away from the GPIO rules below. Those are about
    // pulses that reach real stations, while decodeConflicts() refuses both --gpio and
    // --no-sandbox outright.
    if (decode) return decodeConflicts(o, app);
    // Naming the path the plug-in writes anyway changes nothing, so --no-sandbox together with
    // exactly kGpioValuePath is let through.
    if (!o.sandbox && !o.gpio.empty() && o.gpio != kGpioValuePath)
        return "--gpio " + o.gpio + " needs the sandbox: without it the plug-in writes " + kGpioValuePath +
               " itself, the only path it knows";
    // A real bus therefore needs one of two things: no sandbox, or a value file given with --gpio.
    // The check above has already settled the case where both appear.
    if (iface && o.sandbox && o.gpio.empty())
        return "--iface " + o.iface + " without --no-sandbox would give the plug-in a private GPIO value "
               "file, so its pulses would never reach the stations and they would never be allocated: run "
               "on the controller with --no-sandbox (stop the host service first), or give the line's "
               "value file with --gpio " + kGpioValuePath;
    return std::string();
}

}  // namespace

// Parsed::Run means that o is complete and text is empty. With any other result the steps after
// the parse may not have run, so o must not be used for a run: writes, sandbox and shortReplies
// may still hold what the caller passed in.
Parsed parseOptions(int argc, char** argv, Options& o, std::string& text) {
    CLI::App app;
    setUpApp(app, kUsage, kDescription, kFooter);

    // The help takes its limit from the constant, so the two cannot drift apart. Shifting by 20
    // bits turns bytes into MiB: 2097152 would print as 2. A limit that is no whole number of MiB
    // would be rounded down.
    app.add_option("-c,--config", o.config,
                   "channels, stations, packets and data points (JSON, at most\n" +
                       std::to_string(kConfigLimit >> 20) +
                       " MiB), e.g. examples/two-stations.json; also the simulated\n"
                       "register maps")
        ->type_name("FILE")->group(kConfigGroup);
    app.add_option("--library", o.library,
                   "the plug-in to load (default: libcan_tulk.so beside this program,\n"
                   "else the installed " + installedLibrary() + ")")
        ->type_name("FILE")->group(kConfigGroup);
    app.add_flag("--plugin-version", o.pluginVersion,
                 "load the plug-in, print its path and interface version\n"
                 "(getVersion) and exit; no --config needed")
        ->group(kConfigGroup);

    app.add_flag("--simulate", "simulated stations from the configuration (the default)")->group(kBusGroup);
    // The block limit is shifted by 10 bits, from bytes to KiB, while the line limit is printed in
    // bytes as it is.
    app.add_option("--replay", o.replay,
                   "answer from a recorded trace instead (a candump log, or pcapng,\n"
                   "told by its first bytes), at the pace of its time stamps; stops\n"
                   "when it ends. Lines of at most " +
                       std::to_string(kTraceLineLimit) + " bytes, pcapng blocks of at\n"
                       "most " + std::to_string(kPcapngBlockLimit >> 10) +
                       " KiB; remote, CAN FD and error frames are passed over and\n"
                       "counted")
        ->type_name("FILE")->group(kBusGroup);
    app.add_option("-i,--iface", o.iface,
                   "a SocketCAN interface such as can0 (the real bus); needs\n"
                   "--no-sandbox or --gpio, so that the pulses reach the stations")
        ->type_name("NAME")->group(kBusGroup);
    app.add_option("--decode", o.decode,
                   "send nothing and decode a trace of another host's polls with the\n"
                   "plug-in: each read request of a configured packet and the frames\n"
                   "after it, as a host collects them, into that host's values (reply\n"
                   "time-out in the trace's own time). candump -l files, candump -L\n"
                   "streams, python-can .log, pcapng; - reads standard input as it comes")
        ->type_name("TRACE")->group(kBusGroup);
    app.add_option("--listen", o.listen,
                   "the same from a live SocketCAN interface such as can0, read only\n"
                   "(nothing sent, no GPIO pulsed), until SIGINT, SIGTERM or SIGHUP;\n"
                   "--record keeps what it heard")
        ->type_name("IFACE")->group(kBusGroup);

    app.add_option("-n,--cycles", o.cycles,
                   "stop after N poll cycles (a cycle polls every packet of every\n"
                   "station once); 0, the default: until a signal or the end of a\n"
                   "replay")
        ->type_name("N")->check(wholeNumber(0, 100000000L))->group(kRunGroup);
    app.add_option("-p,--period", o.periodMs,
                   "pause between poll cycles (default 100); with 0 the plug-in's\n"
                   "logging thread falls behind and it drops info lines")
        ->type_name("MS")->check(wholeNumber(0, 600000L))->group(kRunGroup);
    // Unlike the period, the time-out starts at 1: a wait of 0 is not accepted.
    app.add_option("--timeout", o.timeoutMs,
                   "reply time-out on a real bus (default 50), and in a --decode or\n"
                   "--listen after each request; simulated and replayed stations answer\n"
                   "at once, so an absent reply times out at once")
        ->type_name("MS")->check(wholeNumber(1, 600000L))->group(kRunGroup);
    // CLI11 fills a string here, which is translated into the enum after the parse. Its initial
    // value stands for an option not given, and must be one of the words the validator accepts.
    std::string shortReplies = "skip";
    app.add_option("--short-replies", shortReplies,
                   "what happens to a reply that is still incomplete when the time-out\n"
                   "passes: skip (the default) counts it as short and never calls\n"
                   "onResponse; deliver counts it as short and hands the frames that did\n"
                   "arrive to onResponse, which decodes what they hold")
        ->type_name("skip|deliver")->check(oneOf({"skip", "deliver"}))->group(kRunGroup);
    // An option bound to a vector would otherwise go on taking the words that follow it. With
    // allow_extra_args(false) each --write takes one value, and TakeAll keeps the values of
    // repeated options in the order they were typed.
    std::vector<std::string> writes;
    app.add_option("-w,--write", writes,
                   "write VALUE (the raw register value, a decimal integer) to the\n"
                   "writable point NAME through onWrite once the address allocation\n"
                   "is done; may be given several times")
        ->option_text("NAME=VALUE")->check(nameValue())->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->group(kRunGroup);
    app.add_option("--record", o.record,
                   "write every frame sent and received as a candump log\n"
                   "(\"(SECONDS.MICROS) IFACE ID#DATA T|R\"), readable by can-utils'\n"
                   "log2asc, or for a FILE ending in .pcapng as pcapng (Wireshark,\n"
                   "tshark, tcpdump); with - a candump log on standard output, and the\n"
                   "report on standard error (not with --json)")
        ->type_name("FILE")->group(kRunGroup);
    app.add_flag("-t,--ignore-timestamps", o.ignoreTimestamps,
                 "replay as fast as the plug-in allows instead of at the pace of the\n"
                 "trace's time stamps (as canplayer -t)")
        ->group(kRunGroup);

    // Registers the fault options and binds them to o.faults. conflicts() looks them up by name,
    // so this call cannot be dropped on its own.
    addFaultOptions(app, o.faults, kFaultGroup);

    app.add_flag("-j,--json", o.json,
                 "print one JSON document at the end instead of the table, alone\n"
                 "on standard output (so not with --record -)")
        ->group(kOutputGroup);
    app.add_flag("--json-lines", o.jsonLines,
                 "print one JSON object (a point as --json gives it) per point updated,\n"
                 "as it comes, one line each, instead of the table; the summary goes to\n"
                 "standard error")
        ->group(kOutputGroup);
    app.add_option("-o,--out", o.out,
                   "where the plug-in's output lands (default can_tulk_host.out),\n"
                   "emptied of an earlier run's files at the start:\n"
                   "  DIR/plugin-stdout.log  what the plug-in prints on standard output\n"
                   "                         (kept apart from the table); above 32 MiB it\n"
                   "                         moves to plugin-stdout.log.1, so at most\n"
                   "                         64 MiB are kept\n"
                   "  DIR/vomra_protocol_rombeska.out  its log file, copied out of the\n"
                   "                         sandbox at the end (with .0 to .4 if rotated)")
        ->type_name("DIR")->group(kOutputGroup);
    // A flag can only switch something on, while Options holds the positive form, so the value is
    // inverted after the parse.
    bool noSandbox = false;
    app.add_flag("--no-sandbox", noSandbox,
                 "run against the real /sys/class/gpio/gpio436/value, /mnt/logs and\n"
                 "IPC space (on the controller); by default the plug-in runs in\n"
                 "private user, mount and IPC namespaces with a private GPIO value\n"
                 "file and /mnt/logs, so a PC needs neither root nor hardware")
        ->group(kOutputGroup);
    app.add_option("-g,--gpio", o.gpio,
                   "in the sandbox, put this GPIO value file (e.g. the real\n"
                   "/sys/class/gpio/gpio436/value) where the plug-in writes its pulses,\n"
                   "keeping the private /mnt/logs and IPC space")
        ->type_name("PATH")->group(kOutputGroup);
    // CLI11 writes through the references given above and runs the validators during this call, so
    // the locals it fills have to be declared before it and stay alive until it returns.
    const Parsed parsed = parseCommandLine(app, argc, argv, "can_tulk_host", kOutputGroup, text);
    if (parsed != Parsed::Run) return parsed;

    // This has to come before conflicts(), which reads o.sandbox and would otherwise see the
    // default true even when --no-sandbox was typed.
    o.sandbox = !noSandbox;
    // The validator let only two words through, so whatever is not "deliver" is "skip".
    o.shortReplies = shortReplies == "deliver" ? ShortReplies::Deliver : ShortReplies::Skip;
    // The validator guarantees that find() succeeds. "charge_limit=450" becomes the pair
    // "charge_limit" and "450"; the value stays text here, and pairs are appended in the order
    // typed, repeated names included.
    for (const std::string& w : writes) {
        const size_t at = w.find('=');
        o.writes.emplace_back(w.substr(0, at), w.substr(at + 1));
    }
    // Reusing text for the result also clears it when the options agree, so a caller that gets
    // Parsed::Run finds it empty.
    text = conflicts(o, app);
    if (!text.empty()) {
        text += " (see --help)";
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

}  // namespace tools
