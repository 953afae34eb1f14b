// Soak: the reference host (tools/can_tulk_host) drives libcan_tulk.so against the simulated
// stations of examples/two-stations.json with every fault injection on (lost, short and
// wrong-station replies, foreign frames), polling as fast as it can, and hands short replies
// to the plug-in (--short-replies deliver), so its decoding of a reply that lacks registers
// runs too. Memory stays flat (the host's RSS sampled while it runs), the allocation comes
// through every time-out that hits it, every point that a clean run feeds is still being fed
// at the end (no stuck state), and the points of constant registers end exactly where a
// clean run puts them unless their last update came from a short reply.
//
// CAN_TULK_SOAK_CYCLES sets the length (a cycle polls the three packets once; the default
// keeps the test command quick, docs/reliability.md has the long runs).
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tools/tests/HostCommand.h"
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

long cyclesWanted() {
    if (const char* env = std::getenv("CAN_TULK_SOAK_CYCLES")) return std::max(100L, std::atol(env));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 2000;
#else
    return 7000;  // about 21,000 polls
#endif
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct HostRun {
    json doc;
    std::vector<long> rss;  // KiB, sampled every 10 ms
    double seconds = 0;
    std::time_t ended = 0;
    int status = -1;
};

HostRun runHost(const std::vector<std::string>& extra, const std::string& outDir) {
    HostRun run;
    const std::string jsonPath = outDir + "/report.json";
    std::vector<std::string> args = tools_test::programCommand(CAN_TULK_HOST, true);
    for (const char* a : {"--config", CAN_TULK_EXAMPLES "/two-stations.json", "--period", "0", "--json", "--out"})
        args.push_back(a);
    args.push_back(outDir);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, jsonPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const auto started = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (;;) {
        const long kib = rssKiB(pid);
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (kib > 0) run.rss.push_back(kib);
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(250)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.ended = std::time(nullptr);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(jsonPath);
    run.doc = json::parse(in, nullptr, false);
    return run;
}

// The host's output directories; removed at the end when the test passed.
std::vector<std::string> g_dirs;

std::string tempDir(const char* what) {
    std::string tmpl = std::string("/tmp/can_tulk_") + what + "_XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    g_dirs.push_back(tmpl);
    return tmpl;
}

void removeDirsIfPassed() {
    if (testing::Test::HasFailure()) return;
    for (const std::string& d : g_dirs)
        nftw(d.c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
            std::remove(path);
            return 0;
        }, 16, FTW_DEPTH | FTW_PHYS);
}

// "2026-12-21 00:22:01,171.927000" -> seconds since the epoch (local time).
double updateTimeOf(const std::string& t) {
    struct tm local = {};
    double ms = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%lf", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &ms) != 7)
        return -1;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local)) + ms / 1000.0;
}

long linesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::string pointKey(const json& p) {
    return p.value("device", "") + "/" + p.value("name", "");
}

// Points fed by registers that the simulator changes from poll to poll.
std::set<std::string> rampingPoints(const json& config) {
    std::set<std::string> out;
    for (const json& channel : config["channels"]) {
        for (const json& device : channel["devices"]) {
            std::set<long> ramping;
            for (auto it = device["registers"].begin(); it != device["registers"].end(); ++it)
                if (it.value().is_object()) ramping.insert(std::strtol(it.key().c_str(), nullptr, 16));
            for (const json& item : device["items"]) {
                const std::string start = item["params"].value("起始地址", "");
                if (ramping.count(std::strtol(start.c_str(), nullptr, 16)))
                    out.insert(device.value("name", "") + "/" + item.value("name", ""));
            }
        }
    }
    return out;
}

TEST(Soak, HostAgainstFaultySimulatorStaysFlatAndConverges) {
    const long cycles = cyclesWanted();
    // A clean run: which points are fed, and where the constant ones end.
    const HostRun clean = runHost({"--cycles", "60"}, tempDir("soak_clean"));
    ASSERT_EQ(clean.status, 0);
    ASSERT_FALSE(clean.doc.is_discarded());
    std::map<std::string, json> reference;
    for (const json& p : clean.doc["points"])
        if (p.value("updates", 0) > 0) reference[pointKey(p)] = p;
    ASSERT_GE(reference.size(), 5u);

    const HostRun soak = runHost({"--cycles", std::to_string(cycles), "--seed", "7", "--drop-rate", "0.2",
                              "--truncate-rate", "0.1", "--wrong-station", "0.3", "--noise", "0.1",
                              "--short-replies", "deliver"},
                             tempDir("soak"));
    ASSERT_EQ(soak.status, 0) << "the host failed";
    ASSERT_FALSE(soak.doc.is_discarded()) << "no JSON report";
    const json& summary = soak.doc["summary"];
    const json& sim = soak.doc["simulator"];

    // Faults were injected, and every one was survived.
    EXPECT_GT(sim.value("dropped", 0), 0);
    EXPECT_GT(sim.value("truncated", 0), 0);
    EXPECT_GT(sim.value("noiseFrames", 0), 0);
    EXPECT_GT(sim.value("wrongStation", 0), 0) << "the seed must give wrong-station replies";
    EXPECT_TRUE(summary.value("allocationDone", false));
    EXPECT_GE(summary.value("gpioPulses", 0), 2) << "a time-out during the allocation restarts it";
    EXPECT_EQ(summary.value("polls", 0L), cycles * 3);
    EXPECT_EQ(summary.value("sendErrors", -1), 0);
    // Short replies reached the plug-in, and it decoded them into the points (a register
    // the reply lacks reads 0xFFFF). Its log line for that is counted for the record only:
    // polling without a pause, the plug-in drops most info lines.
    EXPECT_GT(summary.value("shortDelivered", 0L), 0);
    EXPECT_EQ(summary.value("shortDelivered", 0L), summary.value("shortReplies", -1L));
    EXPECT_GT(summary.value("valuesFromShort", 0L), 0) << "no short reply reached the plug-in's decoding";
    const long decoded = linesWith(soak.doc.value("pluginStdout", ""), "Data insufficient for regNum");

    // No stuck state: every point a clean run feeds was fed in the last second of the run,
    // and the constant ones hold exactly the clean run's values.
    std::ifstream configFile(CAN_TULK_EXAMPLES "/two-stations.json");
    const std::set<std::string> ramping = rampingPoints(json::parse(configFile));
    std::map<std::string, json> last;
    for (const json& p : soak.doc["points"]) last[pointKey(p)] = p;
    for (const auto& [key, ref] : reference) {
        ASSERT_TRUE(last.count(key)) << key;
        const json& p = last[key];
        EXPECT_GT(p.value("updates", 0), cycles / 4) << key;
        EXPECT_GT(updateTimeOf(p.value("updateTime", "")), static_cast<double>(soak.ended) - 2.0)
            << key << " stopped being updated";
        if (!ramping.count(key) && !p.value("fromShortReply", false)) {
            EXPECT_EQ(p.value("value", ""), ref.value("value", "?")) << key;
        }
    }

    // Memory stays flat: RSS after the first tenth of the run against the end.
    ASSERT_GE(soak.rss.size(), 10u) << "run too short to sample";
    const long startKiB = soak.rss[soak.rss.size() / 10];
    const long endKiB = soak.rss.back();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator keeps freed blocks in quarantine (up to 256 MiB), so RSS
    // grows by design; LeakSanitizer checks the host at its exit instead (a leak fails it).
    (void)startKiB;
#else
    EXPECT_LE(endKiB - startKiB, 1024) << "RSS grew from " << startKiB << " to " << endKiB << " KiB";
#endif
    std::printf(
        "soak: %ld cycles, %ld polls in %.1f s; RSS %ld KiB after a tenth, %ld KiB at the end (peak %ld); "
        "faults: %d dropped, %d truncated, %d wrong-station, %d noise frames; host: %ld time-outs, "
        "%ld short replies (%ld values from them, %ld \"Data insufficient\" lines kept), %ld stale frames, %d GPIO pulses "
        "(%d re-allocations), %ld values updated\n",
        cycles, summary.value("polls", 0L), soak.seconds, startKiB, endKiB,
        *std::max_element(soak.rss.begin(), soak.rss.end()), sim.value("dropped", 0),
        sim.value("truncated", 0), sim.value("wrongStation", 0), sim.value("noiseFrames", 0),
        summary.value("timeouts", 0L), summary.value("shortReplies", 0L),
        summary.value("valuesFromShort", 0L), decoded,
        summary.value("staleFrames", 0L), summary.value("gpioPulses", 0),
        summary.value("reallocations", 0), summary.value("valuesUpdated", 0L));
    removeDirsIfPassed();
}

}  // namespace
