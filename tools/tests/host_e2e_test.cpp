// End-to-end runs of can_tulk_host with the real libcan_tulk.so beside it, against the
// simulated stations of examples/two-stations.json, read back through --json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "HostCommand.h"

using nlohmann::json;

namespace {

const std::string kHost = tools_test::shellCommand(tools_test::programCommand(CAN_TULK_HOST, true));
const std::string kStations = tools_test::shellCommand(tools_test::programCommand(CAN_TULK_STATIONS, false));
const std::string kExample = std::string(CAN_TULK_EXAMPLES) + "/two-stations.json";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct HostResult {
    int status = -1;
    std::string out;
    std::string err;
    json doc;
};

class HostRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/can_tulk_host_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    HostResult run(const std::string& args, bool parseJson = true) {
        return runCommand(kHost + " --period 0 " + args, parseJson);
    }

    HostResult runCommand(const std::string& command, bool parseJson) {
        HostResult r;
        const std::string out = dir + "/stdout", err = dir + "/stderr";
        const std::string cmd = command + " >'" + out + "' 2>'" + err + "'";
        const int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        if (parseJson && r.status == 0) {
            r.doc = json::parse(r.out, nullptr, false);
            EXPECT_FALSE(r.doc.is_discarded()) << "not one JSON document:\n" << r.out.substr(0, 2000);
        }
        return r;
    }

    std::string dir;
};

std::map<std::string, json> pointsOf(const json& doc) {
    std::map<std::string, json> out;
    for (const auto& p : doc["points"]) out[p["name"].get<std::string>()] = p;
    return out;
}

double valueOf(const json& point) { return std::stod(point["value"].get<std::string>()); }

// What the stations of the example hold, through each point's type, byte order, bit field
// and scaling. Moving registers are checked against their range.
void expectExampleValues(const json& doc, const std::string& chargeLimit) {
    const auto points = pointsOf(doc);
    ASSERT_EQ(points.size(), 13u);
    const std::map<std::string, std::string> exact = {
        {"soc", "52.3000"},         // 523 scaled 0..1000 -> 0..100
        {"current", "-12.5000"},    // 0xFF83 signed, -1000..1000 -> -100..100
        {"current_ext", "-125.0000"},  // frame type "1": the same register, flagged key
        {"cell_temp", "25.0000"},   // 0x1900 in byte order AB
        {"status_bits", "10.0000"}, // bits 0..3 of 0x0A
        {"alarm_flag", "1.0000"},   // bit 3 of 0x0A
        {"charge_limit", chargeLimit},
        {"soc2", "54.0000"},        // "UI" AB: 0x1C02 -> 0x021C = 540
        {"min_cell_mv", "3398.0000"},
        {"serial_no", "4660.0000"},
        {"fault_code", "11.0000"},  // bits 4..7 of the low byte 0xB5
    };
    for (const auto& e : exact) {
        ASSERT_TRUE(points.count(e.first)) << e.first;
        EXPECT_EQ(points.at(e.first)["value"], e.second) << e.first;
        EXPECT_GT(points.at(e.first)["updates"].get<long>(), 0) << e.first;
    }
    EXPECT_GE(valueOf(points.at("pack_voltage")), 330.0);  // ramp 3300..3310, 0.1 V
    EXPECT_LE(valueOf(points.at("pack_voltage")), 331.0);
    EXPECT_GE(valueOf(points.at("max_cell_mv")), 3418.0);  // 3421 +- 3
    EXPECT_LE(valueOf(points.at("max_cell_mv")), 3424.0);
}

}  // namespace

TEST_F(HostRun, SimulationAllocatesReadsEveryPointAndHonoursWrites) {
    HostResult r = run("--config '" + kExample + "' --cycles 8 --json --out '" + dir +
                "/out' --write charge_limit=600 --write serial_no=1");
    ASSERT_EQ(r.status, 0) << r.err;
    const json& s = r.doc["summary"];
    EXPECT_EQ(r.doc["sandbox"].get<bool>(), !tools_test::emulated());
    EXPECT_TRUE(s["allocationDone"].get<bool>());
    EXPECT_EQ(s["gpioPulses"], 1);
    EXPECT_EQ(r.doc["simulator"]["pulsesSeen"], 1);
    EXPECT_EQ(r.doc["simulator"]["allocationReplies"], 2);
    EXPECT_EQ(s["timeouts"], 0);
    EXPECT_EQ(s["shortReplies"], 0);
    EXPECT_EQ(s["readRefused"], 0);
    expectExampleValues(r.doc, "60.0000");

    // The write reached the station's register and came back in the next read reply.
    ASSERT_EQ(r.doc["writes"].size(), 2u);
    EXPECT_EQ(r.doc["writes"][0]["outcome"], "sent");
    EXPECT_EQ(r.doc["stations"]["1"]["0x0015"], 600);
    EXPECT_EQ(pointsOf(r.doc).at("charge_limit")["raw"], 600);
    // The read-only point was refused by the plug-in and nothing went out for it.
    EXPECT_EQ(r.doc["writes"][1]["outcome"].get<std::string>().rfind("refused", 0), 0u);
    EXPECT_EQ(s["writes"], 1);
    EXPECT_EQ(s["writesRefused"], 1);
    EXPECT_EQ(r.doc["stations"]["2"]["0x0013"], 4660);

    // The plug-in's own standard output went to its file, not into the JSON, and its log
    // file was copied out of the sandbox.
    EXPECT_NE(readFile(dir + "/out/plugin-stdout.log").find("I/can_tulk"), std::string::npos);
    EXPECT_EQ(r.doc["pluginLog"], dir + "/out/vomra_protocol_rombeska.out");
    EXPECT_NE(readFile(dir + "/out/vomra_protocol_rombeska.out").find("] onRead"), std::string::npos);
}

TEST_F(HostRun, FaultsCauseTimeOutsAndReallocationButValuesEndRight) {
    HostResult r = run("--config '" + kExample + "' --cycles 200 --json --out '" + dir +
                "/out' --seed 7 --drop-rate 0.2 --truncate-rate 0.2 --wrong-station 0.3 --noise 0.2"
                " --write charge_limit=600");
    ASSERT_EQ(r.status, 0) << r.err;
    const json& s = r.doc["summary"];
    EXPECT_TRUE(s["allocationDone"].get<bool>());
    EXPECT_GT(s["timeouts"].get<long>(), 0);
    EXPECT_GT(s["shortReplies"].get<long>(), 0);
    EXPECT_GT(s["reallocations"].get<long>(), 0);
    EXPECT_GT(s["staleFrames"].get<long>(), 0);
    EXPECT_GT(r.doc["simulator"]["noiseFrames"].get<long>(), 0);
    expectExampleValues(r.doc, "60.0000");
}

TEST_F(HostRun, RecordThenReplayGivesTheSameValuesAndLog2ascReadsTheTrace) {
    const std::string trace = dir + "/trace.log";
    HostResult rec = run("--config '" + kExample + "' --cycles 60 --json --out '" + dir +
                  "/rec' --seed 3 --drop-rate 0.1 --truncate-rate 0.1 --noise 0.1 --record '" +
                  trace + "' --write charge_limit=321");
    ASSERT_EQ(rec.status, 0) << rec.err;
    HostResult rep = run("--config '" + kExample + "' --json --out '" + dir + "/rep' --replay '" + trace +
                  "' --write charge_limit=321");
    ASSERT_EQ(rep.status, 0) << rep.err;
    EXPECT_EQ(rep.doc["stopReason"], "end of the trace");
    EXPECT_EQ(rep.doc["cycles"], rec.doc["cycles"]);
    const auto a = pointsOf(rec.doc), b = pointsOf(rep.doc);
    for (const auto& p : a) {
        EXPECT_EQ(b.at(p.first)["value"], p.second["value"]) << p.first;
        EXPECT_EQ(b.at(p.first)["raw"], p.second["raw"]) << p.first;
    }
    for (const char* counter : {"framesSent", "framesReceived", "timeouts", "shortReplies", "replies", "writes"})
        EXPECT_EQ(rep.doc["summary"][counter], rec.doc["summary"][counter]) << counter;

    // can-utils reads every line: one Tx/Rx row per frame.
    const std::string asc = dir + "/trace.asc";
    ASSERT_EQ(std::system(("log2asc -I '" + trace + "' -O '" + asc + "' can0").c_str()), 0);
    std::istringstream rows(readFile(asc));
    long frames = 0, lines = 0;
    for (std::string row; std::getline(rows, row);)
        if (row.find(" Tx ") != std::string::npos || row.find(" Rx ") != std::string::npos) ++frames;
    std::istringstream log(readFile(trace));
    for (std::string row; std::getline(log, row);) ++lines;
    EXPECT_GT(lines, 100);
    EXPECT_EQ(frames, lines);
}

TEST_F(HostRun, MalformedConfigIsReportedAndNothingRuns) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"channels\": [\n  {\"devices\": [}\n]}", "bad.json:2:16: syntax error"},
        {R"({"channels": [{"devices": [{"name": "d", "params": {"站地址": "1"},
            "items": [{"name": "soc", "params": {"起始地址": "0x1G"}}]}]}]})",
         "bad.json: /channels/0/devices/0/items/0/params/起始地址: item \"soc\": \"起始地址\" must be a hexadecimal text"},
    };
    for (const auto& c : cases) {
        const std::string config = dir + "/bad.json";
        std::ofstream(config) << c.text;
        HostResult r = run("--config '" + config + "' --cycles 1 --out '" + dir + "/out'", false);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(exists(dir + "/out")) << "a bad configuration must stop before anything runs";
    }
    HostResult unknown = run("--config '" + kExample + "' --write nosuch=1 --out '" + dir + "/out'", false);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("has no point named \"nosuch\""), std::string::npos) << unknown.err;
    HostResult option = run("--config '" + kExample + "' --drop-rate 2", false);
    EXPECT_EQ(option.status, 2);
    EXPECT_NE(option.err.find("--drop-rate: needs a rate from 0 to 1"), std::string::npos) << option.err;
}

TEST_F(HostRun, HelpListsEveryOption) {
    HostResult r = run("--help", false);
    ASSERT_EQ(r.status, 0);
    for (const char* o : {"--config", "--library", "--simulate", "--replay", "--iface", "--cycles",
                          "--period", "--timeout", "--short-replies", "--write", "--record", "--drop-rate",
                          "--truncate-rate", "--wrong-station", "--noise", "--seed", "--json",
                          "--out", "--no-sandbox", "--version", "--help", "plugin-stdout.log"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

// A truncated reply never completes. Skipped, onResponse never sees it; delivered, the
// plug-in decodes what arrived into the points (a register the reply lacks as 0xFFFF).
TEST_F(HostRun, ShortRepliesAreSkippedOrDeliveredAsChosen) {
    for (const std::string mode : {"skip", "deliver"}) {
        const std::string out = dir + "/" + mode;
        HostResult r = run("--config '" + kExample + "' --cycles 40 --json --seed 5 --truncate-rate 0.3 "
                           "--short-replies " + mode + " --out '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const json& s = r.doc["summary"];
        EXPECT_TRUE(s["allocationDone"].get<bool>()) << mode;
        const long shortReplies = s["shortReplies"].get<long>();
        EXPECT_GT(shortReplies, 0) << mode;
        EXPECT_EQ(s["shortDelivered"].get<long>(), mode == "deliver" ? shortReplies : 0) << mode;
        if (mode == "deliver") {
            EXPECT_GT(s["valuesFromShort"].get<long>(), 0);
        } else {
            EXPECT_EQ(s["valuesFromShort"].get<long>(), 0);
            // The plug-in drops info lines when it falls behind, so only the absence of its
            // line for a short reply says something.
            EXPECT_EQ(readFile(out + "/plugin-stdout.log").find("Data insufficient for regNum"),
                      std::string::npos);
        }
    }
}

TEST_F(HostRun, StationsProgramCommandLineAndStartFailures) {
    const std::string gpio = dir + "/value";
    std::ofstream(gpio) << "1";
    struct Case {
        std::string args;
        int status;
        std::string text;  // in standard output for status 0, else in standard error
    } cases[] = {
        {"--help", 0, "--iface NAME"},
        {"--config '" + kExample + "'", 2, "--iface is required (see --help)"},
        {"--iface vcan0 --config '" + kExample + "' --noise 1.5", 2, "--noise: needs a rate from 0 to 1"},
        {"--iface vcan0 --config '" + dir + "/none.json'", 2, "none.json"},
        {"--iface vcan0 --config '" + kExample + "' --gpio '" + dir + "/none'", 1,
         "cannot read the GPIO value file " + dir + "/none"},
        // This machine's kernel may have no CAN at all; either way the interface is refused.
        {"--iface nosuch0 --config '" + kExample + "' --gpio '" + gpio + "'", 1, "CAN"},
    };
    for (const auto& c : cases) {
        HostResult r = runCommand(kStations + " " + c.args, false);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << c.args << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err.rfind("can_tulk_stations: ", 0), 0u) << r.err;
        }
    }
    HostResult help = runCommand(kStations + " --help", false);
    for (const char* o : {"--config", "--gpio", "/sys/class/gpio/gpio436/value", "--drop-rate", "--seed",
                          "pulse N:", "allocation: station K answered", "write: station K register",
                          "summary:", "registers: station K"})
        EXPECT_NE(help.out.find(o), std::string::npos) << o;
}
