#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace tools {

std::string helpText() {
    return R"(Usage: can_tulk_host --config FILE [options]

Runs libcan_tulk.so as the data-acquisition host does (dlopen, CreateInstance,
queryInterface, then onRead / isResponseOK / onResponse / onWrite per poll) against
simulated stations, a recorded trace or a real CAN interface, and shows the data points.

Configuration and plug-in:
  --config FILE        channels, stations, packets and data points (JSON), e.g.
                       examples/two-stations.json; also the simulated register maps
  --library FILE       the plug-in to load (default: libcan_tulk.so beside this program)

Bus (one of):
  --simulate           simulated stations from the configuration (the default)
  --replay FILE        answer from a recorded candump trace instead; stops when it ends
  --iface NAME         a SocketCAN interface such as can0 (the real bus)

Running:
  --cycles N           stop after N poll cycles (a cycle polls every packet of every
                       station once); default: until Ctrl-C or the end of a replay
  --period MS          pause between poll cycles (default 100); with 0 the plug-in's
                       logging thread falls behind and it drops info lines
  --timeout MS         reply time-out on a real bus (default 50); simulated and replayed
                       stations answer at once, so an absent reply times out at once
  --write NAME=VALUE   write VALUE (raw, decimal) to point NAME through onWrite once the
                       address allocation is done; may be given several times
  --record FILE        write every frame sent and received as a candump log
                       ("(SECONDS.MICROS) IFACE ID#DATA"), readable by can-utils' log2asc

Fault injection for the simulator (rates from 0 to 1, drawn from one seeded generator):
  --drop-rate P        a reply is lost (time-out; the allocation starts over)
  --truncate-rate P    a reply loses its last register (short reply)
  --wrong-station P    an allocation reply names the wrong station
  --noise P            an unrelated frame arrives before a reply
  --seed N             seed of the generator (default 1); same seed, same run

Output:
  --json               print one JSON document at the end instead of the table
  --out DIR            where the plug-in's output lands (default can_tulk_host.out):
                         DIR/plugin-stdout.log  everything the plug-in prints on standard
                                                output (kept apart from the table)
                         DIR/vomra_protocol_rombeska.out  its log file, copied out of the
                                                sandbox at the end (with .0 to .4 if rotated)
  --no-sandbox         run against the real /sys/class/gpio/gpio436/value, /mnt/logs and
                       IPC space (on the controller); by default the plug-in runs in
                       private user, mount and IPC namespaces with a private GPIO value
                       file and /mnt/logs, so a PC needs neither root nor hardware
  --help               this text

Exit status: 0 done, 1 the run failed, 2 wrong command line or configuration.
)";
}

namespace {

bool number(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
    int buses = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        auto take = [&](std::string& v) {
            if (inlineValue) {
                v = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        auto flag = [&]() {
            if (inlineValue) {
                error = arg + " takes no value";
                return false;
            }
            return true;
        };
        std::string v;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--config") {
            if (!take(o.config)) return false;
        } else if (arg == "--library") {
            if (!take(o.library)) return false;
        } else if (arg == "--simulate") {
            if (!flag()) return false;
        } else if (arg == "--replay") {
            if (!take(o.replay)) return false;
            ++buses;
        } else if (arg == "--iface") {
            if (!take(o.iface)) return false;
            ++buses;
        } else if (arg == "--record") {
            if (!take(o.record)) return false;
        } else if (arg == "--out") {
            if (!take(o.out)) return false;
        } else if (arg == "--cycles" || arg == "--period" || arg == "--timeout" || arg == "--seed") {
            if (!take(v)) return false;
            const long hi = arg == "--seed" ? 0x7FFFFFFFL : arg == "--cycles" ? 100000000L : 600000L;
            if (!number(v, arg == "--timeout" ? 1 : 0, hi, n)) {
                error = arg + " needs a whole number from " + (arg == "--timeout" ? "1" : "0") +
                        " to " + std::to_string(hi) + ", not \"" + v + "\"";
                return false;
            }
            if (arg == "--cycles") o.cycles = n;
            else if (arg == "--period") o.periodMs = int(n);
            else if (arg == "--timeout") o.timeoutMs = int(n);
            else o.faults.seed = uint32_t(n);
        } else if (arg == "--drop-rate" || arg == "--truncate-rate" || arg == "--wrong-station" ||
                   arg == "--noise") {
            if (!take(v)) return false;
            double p = 0;
            if (!rate(v, p)) {
                error = arg + " needs a rate from 0 to 1, such as 0.1, not \"" + v + "\"";
                return false;
            }
            if (arg == "--drop-rate") o.faults.dropRate = p;
            else if (arg == "--truncate-rate") o.faults.truncateRate = p;
            else if (arg == "--wrong-station") o.faults.wrongStation = p;
            else o.faults.noise = p;
        } else if (arg == "--write") {
            if (!take(v)) return false;
            const size_t at = v.find('=');
            if (at == std::string::npos || at == 0) {
                error = "--write needs NAME=VALUE, such as --write charge_limit=450, not \"" + v + "\"";
                return false;
            }
            o.writes.emplace_back(v.substr(0, at), v.substr(at + 1));
        } else if (arg == "--json") {
            if (!flag()) return false;
            o.json = true;
        } else if (arg == "--no-sandbox") {
            if (!flag()) return false;
            o.sandbox = false;
        } else {
            error = "unknown option \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    if (o.help) return true;
    if (buses > 1) {
        error = "--replay and --iface exclude each other (and the simulator): choose one bus";
        return false;
    }
    if (o.config.empty()) {
        error = "--config FILE is required (for example --config examples/two-stations.json)";
        return false;
    }
    return true;
}

}  // namespace tools
