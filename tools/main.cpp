// can_tulk_host: the reference host. See --help (Options.cpp) and the README. Here the
// command line and the input are checked before anything runs; then a run polls
// (PollRun.h), or a decode reads another host's polls (DecodeRun.h).
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "Config.h"
#include "DecodeRun.h"
#include "ExitStatus.h"
#include "Host.h"
#include "Model.h"
#include "Options.h"
#include "Plugin.h"
#include "PollCheck.h"
#include "PollRun.h"
#include "Report.h"
#include "Sandbox.h"
#include "Session.h"
#include "WriteCheck.h"

using namespace tools;

namespace {

// Why a packet may ask for so many registers at most, on each kind of bus.
const std::string kSimulatedReadLimit =
    "the simulated stations answer at most " + std::to_string(Stations::kMaxRegisters) + " registers in one read";
const std::string kHostReadLimit = "the host collects at most " + std::to_string(Host::kReplySlots) +
                                   " reply frames (" + std::to_string(Host::kReplySlots * kRegistersPerFrame) +
                                   " registers) for one request";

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
    if (opt.decoding()) return decodeRun(opt, model);
    return pollRun(opt, config, model);
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    // The plug-in's logging thread runs until the process ends; leave without running
    // static destructors under it.
    std::fflush(nullptr);
    _exit(rc);
}
