#include "Options.h"

#include "Plugin.h"

namespace tools {

namespace {

const char* const kUsage = "Usage: can_tulk_host --config FILE [options]";

const char* const kDescription =
    R"(Runs libcan_tulk.so as the data-acquisition host does (dlopen, CreateInstance,
queryInterface, then onRead / isResponseOK / onResponse / onWrite per poll) against
simulated stations, a recorded trace or a real CAN interface, and shows the data points.)";

const char* const kFooter = "Exit status: 0 done, 1 the run failed, 2 wrong command line or configuration.";

const char* const kConfigGroup = "Configuration and plug-in";
const char* const kBusGroup = "Bus (one of)";
const char* const kRunGroup = "Running";
const char* const kFaultGroup =
    "Fault injection for the simulator (rates from 0 to 1, drawn from one seeded generator)";
const char* const kOutputGroup = "Output";

CLI::Validator nameValue() {
    return CLI::Validator(
        [](std::string& text) {
            const size_t at = text.find('=');
            if (at == std::string::npos || at == 0)
                return "needs NAME=VALUE, such as --write charge_limit=450, not \"" + text + "\"";
            return std::string();
        },
        "", "NAME=VALUE");
}

}  // namespace

Parsed parseOptions(int argc, char** argv, Options& o, std::string& text) {
    CLI::App app;
    setUpApp(app, kUsage, kDescription, kFooter);

    app.add_option("--config", o.config,
                   "channels, stations, packets and data points (JSON), e.g.\n"
                   "examples/two-stations.json; also the simulated register maps")
        ->type_name("FILE")->group(kConfigGroup);
    app.add_option("--library", o.library,
                   "the plug-in to load (default: libcan_tulk.so beside this program,\n"
                   "else the installed " + installedLibrary() + ")")
        ->type_name("FILE")->group(kConfigGroup);

    CLI::Option* simulate =
        app.add_flag("--simulate", "simulated stations from the configuration (the default)")->group(kBusGroup);
    CLI::Option* replay =
        app.add_option("--replay", o.replay, "answer from a recorded candump trace instead; stops when it ends")
            ->type_name("FILE")->group(kBusGroup);
    CLI::Option* iface =
        app.add_option("--iface", o.iface, "a SocketCAN interface such as can0 (the real bus)")
            ->type_name("NAME")->group(kBusGroup);

    app.add_option("--cycles", o.cycles,
                   "stop after N poll cycles (a cycle polls every packet of every\n"
                   "station once); default: until Ctrl-C or the end of a replay")
        ->type_name("N")->check(wholeNumber(0, 100000000L))->group(kRunGroup);
    app.add_option("--period", o.periodMs,
                   "pause between poll cycles (default 100); with 0 the plug-in's\n"
                   "logging thread falls behind and it drops info lines")
        ->type_name("MS")->check(wholeNumber(0, 600000L))->group(kRunGroup);
    app.add_option("--timeout", o.timeoutMs,
                   "reply time-out on a real bus (default 50); simulated and replayed\n"
                   "stations answer at once, so an absent reply times out at once")
        ->type_name("MS")->check(wholeNumber(1, 600000L))->group(kRunGroup);
    std::string shortReplies = "skip";
    app.add_option("--short-replies", shortReplies,
                   "what happens to a reply that is still incomplete when the time-out\n"
                   "passes: skip (the default) counts it as short and never calls\n"
                   "onResponse; deliver counts it as short and hands the frames that did\n"
                   "arrive to onResponse, which decodes what they hold")
        ->type_name("skip|deliver")->check(oneOf({"skip", "deliver"}))->group(kRunGroup);
    std::vector<std::string> writes;
    app.add_option("--write", writes,
                   "write VALUE (raw, decimal) to point NAME through onWrite once the\n"
                   "address allocation is done; may be given several times")
        ->option_text("NAME=VALUE")->check(nameValue())->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->group(kRunGroup);
    app.add_option("--record", o.record,
                   "write every frame sent and received as a candump log\n"
                   "(\"(SECONDS.MICROS) IFACE ID#DATA\"), readable by can-utils' log2asc")
        ->type_name("FILE")->group(kRunGroup);

    addFaultOptions(app, o.faults, kFaultGroup);

    app.add_flag("--json", o.json, "print one JSON document at the end instead of the table")->group(kOutputGroup);
    app.add_option("--out", o.out,
                   "where the plug-in's output lands (default can_tulk_host.out):\n"
                   "  DIR/plugin-stdout.log  everything the plug-in prints on standard\n"
                   "                         output (kept apart from the table)\n"
                   "  DIR/vomra_protocol_rombeska.out  its log file, copied out of the\n"
                   "                         sandbox at the end (with .0 to .4 if rotated)")
        ->type_name("DIR")->group(kOutputGroup);
    bool noSandbox = false;
    app.add_flag("--no-sandbox", noSandbox,
                 "run against the real /sys/class/gpio/gpio436/value, /mnt/logs and\n"
                 "IPC space (on the controller); by default the plug-in runs in\n"
                 "private user, mount and IPC namespaces with a private GPIO value\n"
                 "file and /mnt/logs, so a PC needs neither root nor hardware")
        ->group(kOutputGroup);
    const Parsed parsed = parseCommandLine(app, argc, argv, "can_tulk_host", kOutputGroup, text);
    if (parsed != Parsed::Run) return parsed;

    o.sandbox = !noSandbox;
    o.shortReplies = shortReplies == "deliver" ? ShortReplies::Deliver : ShortReplies::Skip;
    for (const std::string& w : writes) {
        const size_t at = w.find('=');
        o.writes.emplace_back(w.substr(0, at), w.substr(at + 1));
    }
    if (simulate->count() + replay->count() + iface->count() > 1) {
        text = "--simulate, --replay and --iface exclude each other: choose one bus (see --help)";
        return Parsed::Wrong;
    }
    if (o.config.empty()) {
        text = "--config FILE is required (for example --config examples/two-stations.json)";
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

}  // namespace tools
