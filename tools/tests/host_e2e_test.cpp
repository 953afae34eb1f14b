// End-to-end runs of can_tulk_host with the real libcan_tulk.so beside it, against the
// simulated stations of examples/two-stations.json (or a copy broken in one place), read
// back through --json, its exit status and its standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostCommand.h"

using nlohmann::json;

namespace {

const std::string kHost = tools_test::shellCommand(tools_test::programCommand(CAN_TULK_HOST, true));
const std::string kStations = tools_test::shellCommand(tools_test::programCommand(CAN_TULK_STATIONS, false));
const std::string kExample = std::string(CAN_TULK_EXAMPLES) + "/two-stations.json";
// Simulated runs poll without a pause; a replay keeps its own pace.
const std::string kFast = " --period 0";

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

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct HostResult {
    int status = -1;
    std::string out;
    std::string err;
    json doc;
};

// The example with some of its values replaced (JSON pointer -> value; a discarded value
// removes the key).
json exampleWith(const std::vector<std::pair<std::string, json>>& edits) {
    std::ifstream in(kExample);
    json doc = json::parse(in);
    for (const auto& e : edits) {
        const json::json_pointer at(e.first);
        if (e.second.is_discarded())
            doc.at(at.parent_pointer()).erase(at.back());
        else
            doc[at] = e.second;
    }
    return doc;
}

json removed() { return json(json::value_t::discarded); }

class HostRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/can_tulk_host_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    HostResult run(const std::string& args, bool parseJson = true) {
        return runCommand(kHost + " " + args, parseJson);
    }

    HostResult runCommand(const std::string& command, bool parseJson) {
        HostResult r;
        const std::string out = dir + "/stdout", err = dir + "/stderr";
        // In the test's own directory, where the default --out lands too.
        const std::string cmd = "cd '" + dir + "' && " + command + " >'" + out + "' 2>'" + err + "'";
        const int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        if (parseJson && (r.status == 0 || r.status == 3)) {
            r.doc = json::parse(r.out, nullptr, false);
            EXPECT_FALSE(r.doc.is_discarded()) << "not one JSON document:\n" << r.out.substr(0, 2000);
        }
        return r;
    }

    std::string writeConfig(const json& doc, const std::string& name = "config.json") {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << doc.dump(2);
        return path;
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
                       "/out' --write charge_limit=600" + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    const json& s = r.doc["summary"];
    EXPECT_EQ(r.doc["sandbox"].get<bool>(), !tools_test::emulated());
    EXPECT_EQ(r.doc["pluginVersion"], 100);
    EXPECT_TRUE(s["allocationDone"].get<bool>());
    EXPECT_EQ(s["gpioPulses"], 1);
    EXPECT_EQ(r.doc["simulator"]["pulsesSeen"], 1);
    EXPECT_EQ(r.doc["simulator"]["allocationReplies"], 2);
    EXPECT_EQ(s["timeouts"], 0);
    EXPECT_EQ(s["shortReplies"], 0);
    EXPECT_EQ(s["readRefused"], 0);
    expectExampleValues(r.doc, "60.0000");

    // The write reached the station's register and came back in the next read reply; the
    // report shows the frame that went out: (write code 0x60000 + register 0x15) | station
    // 1 << 19, then 600 high byte first.
    ASSERT_EQ(r.doc["writes"].size(), 1u);
    EXPECT_EQ(r.doc["writes"][0]["outcome"], "sent");
    EXPECT_EQ(r.doc["writes"][0]["frame"], "000E0015#0258");
    EXPECT_EQ(r.doc["stations"]["1"]["0x0015"], 600);
    EXPECT_EQ(pointsOf(r.doc).at("charge_limit")["raw"], 600);
    // For scripts: the value as a number beside its text, the time stamp as epoch milliseconds
    // beside the plug-in's local text.
    for (const auto& p : r.doc["points"]) {
        EXPECT_EQ(p["valueNumber"].get<double>(), valueOf(p)) << p["name"];
        const long long ms = p["updateTimeEpochMs"].get<long long>();
        const time_t seconds = time_t(ms / 1000);
        struct tm local = {};
        localtime_r(&seconds, &local);
        char text[96];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%lld.", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms % 1000);
        EXPECT_EQ(p["updateTime"].get<std::string>().rfind(text, 0), 0u) << p["updateTime"] << " vs " << text;
    }
    EXPECT_EQ(s["writes"], 1);
    EXPECT_EQ(r.doc["stations"]["2"]["0x0013"], 4660);

    // The plug-in's own standard output went to its file, not into the JSON, and its log
    // file was copied out of the sandbox.
    EXPECT_TRUE(contains(readFile(dir + "/out/plugin-stdout.log"), "I/can_tulk"));
    EXPECT_EQ(r.doc["pluginLog"], dir + "/out/vomra_protocol_rombeska.out");
    EXPECT_TRUE(contains(readFile(dir + "/out/vomra_protocol_rombeska.out"), "] onRead"));
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(HostRun, FaultsCauseTimeOutsAndReallocationButValuesEndRight) {
    HostResult r = run("--config '" + kExample + "' --cycles 200 --json --out '" + dir +
                       "/out' --seed 7 --drop-rate 0.2 --truncate-rate 0.2 --wrong-station 0.3 --noise 0.2"
                       " --write charge_limit=600" + kFast);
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

// --write takes only what the frame can carry to a point that can be written: anything else
// stops the host before it runs, where the plug-in would read "abc" as 0, send the low 16
// bits of 70000, or send a read code.
TEST_F(HostRun, WritesAreCheckedAgainstThePointBeforeAnythingRuns) {
    struct Case {
        std::string write;
        std::string error;
    } refused[] = {
        {"charge_limit=abc", "needs a decimal integer from -32768 to 32767"},
        {"charge_limit=0x10", "not \"0x10\""},
        {"charge_limit=70000", "not \"70000\""},
        {"charge_limit=60.5", "not \"60.5\""},
        {"charge_limit=1e3", "not \"1e3\""},
        {"charge_limit= 5", "not \" 5\""},
        {"soc=5", "point \"soc\" is not writable: its \"功能码\" \"30000\" gives frame function code 3 (a read request)"},
        {"serial_no=1", "point \"serial_no\" is read-only"},
        {"nosuch=1", "has no point named \"nosuch\""},
    };
    for (const auto& c : refused) {
        HostResult r = run("--config '" + kExample + "' --cycles 3 --out '" + dir + "/out' --write '" + c.write +
                           "'" + kFast, false);
        EXPECT_EQ(r.status, 2) << c.write;
        EXPECT_TRUE(contains(r.err, "--write " + c.write + ": " ) && contains(r.err, c.error)) << c.write << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.write;
        EXPECT_FALSE(exists(dir + "/out")) << c.write << ": nothing may run";
    }
    // Data type "B": the plug-in's frame would repeat the bytes last written, not the value.
    const std::string bits = writeConfig(exampleWith(
        {{"/channels/0/devices/0/items/5/params/功能码", "60000"}}));
    HostResult b = run("--config '" + bits + "' --cycles 3 --write status_bits=3" + kFast, false);
    EXPECT_EQ(b.status, 2);
    EXPECT_TRUE(contains(b.err, "point \"status_bits\" has data type \"B\"")) << b.err;

    // The limits themselves go out as the frame shows them; "UI" takes 0..65535.
    const std::string unsignedLimit = writeConfig(exampleWith(
        {{"/channels/0/devices/0/items/7/params/数据类型", "UI"}}), "ui.json");
    struct Sent {
        std::string config, write, frame;
    } sent[] = {
        {kExample, "charge_limit=-32768", "000E0015#8000"},
        {kExample, "charge_limit=32767", "000E0015#7FFF"},
        {unsignedLimit, "charge_limit=65535", "000E0015#FFFF"},
    };
    for (const auto& c : sent) {
        HostResult r = run("--config '" + c.config + "' --cycles 3 --out '" + dir + "/sent' --write " + c.write + kFast,
                           false);
        EXPECT_EQ(r.status, 0) << c.write << "\n" << r.err;
        EXPECT_TRUE(contains(r.out, "  write " + c.write + ": sent " + c.frame + "\n")) << r.out;
    }
    HostResult negative = run("--config '" + unsignedLimit + "' --cycles 3 --write charge_limit=-1" + kFast, false);
    EXPECT_EQ(negative.status, 2);
    EXPECT_TRUE(contains(negative.err, "needs a decimal integer from 0 to 65535")) << negative.err;
}

// A configuration broken in one place: the host names the file and the place, exits with
// 2 and runs nothing; a configuration that runs but can never give a value ends with 3.
TEST_F(HostRun, BrokenConfigurationsAreReportedWithTheirPlace) {
    const std::string item = "/channels/0/devices/0/items/0";
    struct Case {
        std::string name;
        std::string text;  // the file's content
        int status;
        std::string error;
    } cases[] = {
        {"no-start", exampleWith({{item + "/params/起始地址", removed()}}).dump(), 2,
         item + "/params: item \"soc\": missing \"起始地址\""},
        {"wide-start", exampleWith({{item + "/params/起始地址", "10010"}}).dump(), 2,
         item + "/params/起始地址: item \"soc\": \"起始地址\" must be a register address from 0 to FFFF"},
        {"bit-field", exampleWith({{"/channels/0/devices/0/items/5/params/位地址", "14.4"}}).dump(), 2,
         "/items/5/params/位地址: item \"status_bits\": \"位地址\" \"14.4\" reaches past bit 15"},
        {"no-eng", exampleWith({{item + "/eng", removed()}}).dump(), 2, item + ": missing \"eng\""},
        {"empty-raw", exampleWith({{item + "/raw", json::array({5, 5})}}).dump(), 2,
         item + "/raw: item \"soc\": \"raw\" LOW and HIGH must differ"},
        {"same-uuid", exampleWith({{"/channels/0/devices/1/items/0/uuid", "0a000001-0000-4000-8000-000000000001"}}).dump(), 2,
         "/channels/0/devices/1/items/0/uuid: item \"soc2\": \"0a000001-0000-4000-8000-000000000001\" is already the id of item \"soc\""},
        {"no-uuid", exampleWith({{item + "/uuid", removed()}}).dump(), 2, item + ": missing \"uuid\""},
        {"no-channel-id", exampleWith({{"/channels/0/id", removed()}}).dump(), 2, "/channels/0: missing \"id\""},
        {"no-devices", exampleWith({{"/channels/0/devices", json::array()}}).dump(), 2,
         "/channels/0/devices: channel \"can0\" needs at least one device"},
        {"no-items", exampleWith({{"/channels/0/devices/0/items", json::array()}, {"/channels/0/devices/0/packets", removed()},
                                  {"/channels/0/devices/1/items", json::array()}, {"/channels/0/devices/1/packets", removed()}}).dump(),
         2, ": no device has an item, so there is nothing to poll"},
        {"twice", "{\"channels\": [{\"id\": \"6e4eb430-8ba5-4142-84b1-d1bef9795b01\",\n \"id\": \"6e4eb430-8ba5-4142-84b1-d1bef9795b02\"}]}",
         2, "twice.json:2:2: /channels/0/id: the key \"id\" is given twice in one object"},
        {"utf16", std::string("\xFF\xFE{\0}\0", 6), 2, "utf16.json: is UTF-16 text"},
        {"syntax", "{\"channels\": [\n  {\"devices\": [}\n]}", 2, "syntax.json:2:16: syntax error"},
        {"huge", "{\"channels\": [\n  {\"eng\": [0, 1e400]}]}", 2, "huge.json:2:15: the number 1e400 is too large"},
        // The plug-in allocates stations 1 and 2 only, sends no packet led by a write point,
        // and the simulated stations answer 128 registers at most.
        {"station-300", exampleWith({{"/channels/0/devices/0/params/站地址", "300"}}).dump(), 2,
         "/channels/0/devices/0/params/站地址: device \"bms1\": \"站地址\" \"300\": the plug-in allocates stations 1 and 2 "
         "only"},
        {"write-first", exampleWith({{"/channels/0/devices/1/packets/0/0", "serial_no"}}).dump(), 2,
         "/channels/0/devices/1/packets/0/0: packet 0 of device \"bms2\": its first point \"serial_no\" has \"功能码\" "
         "\"60000\" (function code 6), not a read code"},
        {"long-read", exampleWith({{"/channels/0/devices/1/items/3/params/起始地址", "A0"}}).dump(), 2,
         "/channels/0/devices/1/packets/0: packet 0 of device \"bms2\" reads registers 0x10 to 0xA0, 145 of them; the "
         "simulated stations answer at most 128 registers in one read"},
    };
    for (const auto& c : cases) {
        const std::string config = dir + "/" + c.name + ".json";
        std::ofstream(config, std::ios::binary) << c.text;
        HostResult r = run("--config '" + config + "' --cycles 3 --out '" + dir + "/out'" + kFast, false);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << c.name << "\n" << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(r.out.empty()) << c.name << "\n" << r.out;
            EXPECT_FALSE(exists(dir + "/out")) << c.name << ": a bad configuration must stop before anything runs";
        }
    }
    HostResult directory = run("--config '" + dir + "' --cycles 1", false);
    EXPECT_EQ(directory.status, 2);
    EXPECT_TRUE(contains(directory.err, dir + ": is a directory, not a configuration file")) << directory.err;
}

// A run in which not one value arrives ends with 3 and says why on standard error; the
// summary is still printed.
TEST_F(HostRun, DeadBusEndsWithItsOwnStatusAndAHint) {
    struct Case {
        std::string args;
        std::string hint;
    } cases[] = {
        {"--drop-rate 1 --cycles 20", "no value was updated in 20 cycles: every reply was dropped (--drop-rate 1)"},
        {"--cycles 1", "the plug-in never completed a GPIO 436 pulse in 3 polls"},
        // Answers that came but could not be used are named for what they were.
        {"--wrong-station 1 --cycles 20",
         "the allocation never finished, though the stations answered its frames on 0x7F0 2 times: every answer "
         "named another station than the one asked, and after such an answer the plug-in waits for station 1 again "
         "(--wrong-station 1)"},
        {"--noise 1 --cycles 20", "every answer began with a frame other than one on 0x7F0"},
        {"--truncate-rate 1 --cycles 20",
         "the stations were allocated, but no reply updated a point (0 complete read replies, 18 time-outs, 35 short "
         "replies, 0 polls refused by onRead): every read reply was short, and short replies are not handed to "
         "onResponse (--short-replies deliver hands them over); --truncate-rate 1 cuts the last register off"},
    };
    for (const auto& c : cases) {
        HostResult r = run("--config '" + kExample + "' --json --out '" + dir + "/out' " + c.args + kFast);
        EXPECT_EQ(r.status, 3) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.hint)) << r.err;
        EXPECT_FALSE(contains(r.err, "check ")) << c.args << ": no advice beside what was seen\n" << r.err;
        EXPECT_EQ(r.doc["summary"]["valuesUpdated"], 0) << c.args;
    }
    // A dead bus keeps the writes back too: 3 names the cause, and the write is named as not sent.
    HostResult kept = run("--config '" + kExample + "' --out '" + dir + "/out' --drop-rate 1 --cycles 20 "
                          "--write charge_limit=600" + kFast, false);
    EXPECT_EQ(kept.status, 3) << kept.err;
    EXPECT_TRUE(contains(kept.err, "every reply was dropped (--drop-rate 1)\ncan_tulk_host: --write charge_limit=600: "
                                   "not sent: the allocation never finished\n")) << kept.err;
    // Values of one station but not of the other: the configuration says why before the run,
    // and the end names the silent points.
    const std::string half = writeConfig(exampleWith({{"/channels/0/devices/1/items/0/params/写功能码", "20000"}}));
    HostResult r = run("--config '" + half + "' --cycles 4 --out '" + dir + "/out'" + kFast, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("can_tulk_host: warning: " + half + ": /channels/0/devices/1/items/0/params/写功能码: item "
                          "\"soc2\": the reply to packet 0 of device \"bms2\" carries its register 0x10 under the read "
                          "code \"30000\", but its \"写功能码\" is \"20000\": it never receives a value\n", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: 1 of 13 points never received a value: soc2")) << r.err;
}

// What the run produced is whole, or the run fails: a trace or report that could not be
// written is exit status 1, and a signal (a dropped ssh session is SIGHUP) ends the run with
// its summary, the whole trace and the plug-in's log copied.
TEST_F(HostRun, LostOutputIsAFailureAndASignalEndsTheRunCleanly) {
    HostResult full = run("--config '" + kExample + "' --cycles 5 --json --out '" + dir + "/out' --record /dev/full" + kFast,
                          false);
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(contains(full.err, "/dev/full: the trace is incomplete: No space left on device")) << full.err;
    EXPECT_EQ(json::parse(full.out, nullptr, false).value("trace", "?"), "") << "the lost trace must not be named";

    // The report itself on a full disk.
    const std::string err = dir + "/full.err";
    const int rc = std::system((kHost + " --config '" + kExample + "' --cycles 3 --out '" + dir + "/out'" + kFast +
                                " >/dev/full 2>'" + err + "'").c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
    EXPECT_TRUE(contains(readFile(err), "the report could not be written: No space left on device")) << readFile(err);

    for (const char* signal : {"HUP", "TERM"}) {
        const std::string trace = dir + "/" + signal + ".log";
        // Polls until the trace holds a few hundred frames, then the signal.
        const std::string script = kHost + " --config '" + kExample + "' --period 5 --json --out '" + dir + "/sig' --record '" +
                                   trace + "' >'" + dir + "/sig.json' 2>'" + dir + "/sig.err' & p=$!; i=0; "
                                   "while [ $(cat '" + trace + "' 2>/dev/null | wc -l) -lt 300 ] && [ $i -lt 600 ]; do "
                                   "sleep 0.05; i=$((i+1)); done; kill -" + signal + " $p; wait $p";
        const int ended = std::system(script.c_str());
        ASSERT_TRUE(WIFEXITED(ended)) << signal;
        EXPECT_EQ(WEXITSTATUS(ended), 0) << signal << ": " << readFile(dir + "/sig.err");
        const json doc = json::parse(readFile(dir + "/sig.json"), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << signal << ": no report";
        EXPECT_EQ(doc["stopReason"], std::string("interrupted by SIG") + signal);
        const json& s = doc["summary"];
        const std::string text = readFile(trace);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the trace ends in the middle of a line";
        EXPECT_EQ(long(linesOf(text).size()),
                  s["framesSent"].get<long>() + s["framesReceived"].get<long>() + s["staleFrames"].get<long>())
            << signal << ": every frame of the run is in the trace";
        EXPECT_TRUE(contains(readFile(dir + "/sig/vomra_protocol_rombeska.out"), "] onRead")) << signal;
    }
}

// A signal before the allocation finished ends the run as asked (0): its summary says that no
// value came yet, and no hint blames the wiring. A write it kept back still fails the run.
TEST_F(HostRun, SignalBeforeTheFirstValueIsNoDeadBus) {
    struct Case {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"", 0, ""},
        {" --write charge_limit=600", 1, "can_tulk_host: --write charge_limit=600: not sent: the allocation never finished\n"},
    };
    for (const auto& c : cases) {
        const std::string out = dir + "/early.out", err = dir + "/early.err";
        // The allocation takes eight polls, three cycles of 0.5 s here: the signal comes in the first.
        const std::string script = kHost + " --config '" + kExample + "' --period 500 --out '" + dir + "/early'" + c.args +
                                   " >'" + out + "' 2>'" + err + "' & p=$!; i=0; "
                                   "while ! grep -q '^cycle 1' '" + out + "' && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); "
                                   "done; kill -INT $p; wait $p";
        const int rc = std::system(script.c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args << "\n" << readFile(err);
        EXPECT_EQ(readFile(err), c.err) << c.args;
        const std::string report = readFile(out);
        EXPECT_TRUE(contains(report, "cycles, interrupted by SIGINT)\n")) << report;
        EXPECT_TRUE(contains(report, "\n  allocation time      not finished\n")) << report;
        EXPECT_TRUE(contains(report, "\n  values updated       none yet: the signal came before the first\n")) << report;
    }
}

// A log level the plug-in does not know makes it log everything; the host passes its
// warning on to standard error, and only that one.
TEST_F(HostRun, PluginLogLevelWarningReachesStandardError) {
    for (const std::string level : {"bogus", "warn"}) {
        HostResult r = runCommand("CAN_TULK_LOG_LEVEL=" + level + " " + kHost + " --config '" + kExample +
                                      "' --cycles 4 --json --out '" + dir + "/" + level + "'" + kFast,
                                  true);
        ASSERT_EQ(r.status, 0) << level << "\n" << r.err;
        const bool warned = r.err.rfind("can_tulk_host: plug-in: W/", 0) == 0 &&
                            contains(linesOf(r.err).front(), "] CAN_TULK_LOG_LEVEL=\"" + level + "\"");
        EXPECT_EQ(warned, level == "bogus") << level << "\n" << r.err;
        EXPECT_EQ(contains(r.err, "plug-in: "), level == "bogus") << r.err;
    }
}

TEST_F(HostRun, IfaceOutsideTheControllerNeedsTheGpioLine) {
    HostResult elsewhere = run("--config '" + kExample + "' --no-sandbox --gpio /tmp/value --cycles 1", false);
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_TRUE(contains(elsewhere.err, "--gpio /tmp/value needs the sandbox")) << elsewhere.err;
    if (tools_test::emulated()) GTEST_SKIP() << "no sandbox under qemu-arm";

    HostResult r = run("--config '" + kExample + "' --iface can0", false);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "--iface can0 without --no-sandbox would give the plug-in a private GPIO value file")) << r.err;
    EXPECT_TRUE(contains(r.err, "--gpio /sys/class/gpio/gpio436/value")) << r.err;

    // In the sandbox, the file given takes the pulses in place of the private one.
    const std::string value = dir + "/value";
    std::ofstream(value) << "7";  // no level: only the plug-in's writes make it one
    HostResult g = run("--config '" + kExample + "' --cycles 4 --json --out '" + dir + "/out' --gpio '" + value + "'" + kFast);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.doc["gpio"], value);
    EXPECT_EQ(g.doc["summary"]["gpioPulses"], 1);
    EXPECT_EQ(readFile(value).substr(0, 1), "1") << "the plug-in ends its pulse with \"1\"";
    HostResult missing = run("--config '" + kExample + "' --cycles 4 --gpio '" + dir + "/none'" + kFast, false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "cannot open the GPIO value file " + dir + "/none")) << missing.err;
}

TEST_F(HostRun, RecordThenReplayGivesTheSameValuesAndLog2ascReadsTheTrace) {
    const std::string trace = dir + "/trace.log";
    HostResult rec = run("--config '" + kExample + "' --cycles 60 --json --out '" + dir +
                         "/rec' --seed 3 --drop-rate 0.1 --truncate-rate 0.1 --noise 0.1 --record '" + trace +
                         "' --write charge_limit=321" + kFast);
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
    long frames = 0;
    for (const std::string& row : linesOf(readFile(asc)))
        if (contains(row, " Tx ") || contains(row, " Rx ")) ++frames;
    const long lines = long(linesOf(readFile(trace)).size());
    EXPECT_GT(lines, 100);
    EXPECT_EQ(frames, lines);

    // A trace on standard output and one replayed from standard input are the same trace.
    HostResult piped = runCommand(kHost + " --config '" + kExample + "' --json --out '" + dir + "/pipe' -t --replay - <'" +
                                      trace + "'",
                                  true);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.doc["bus"], "replay standard input");
    EXPECT_EQ(piped.doc["summary"]["replies"], rec.doc["summary"]["replies"]);
    // With the trace on standard output the text report goes to standard error.
    HostResult toStdout = run("--config '" + kExample + "' --cycles 5 --out '" + dir + "/o' --record -" + kFast, false);
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    long sent = -1, received = -1, stale = -1;
    for (const std::string& line : linesOf(toStdout.err)) {
        std::sscanf(line.c_str(), "  frames sent %ld", &sent);
        std::sscanf(line.c_str(), "  frames received %ld (stale, thrown away: %ld)", &received, &stale);
    }
    const auto traced = linesOf(toStdout.out);
    EXPECT_GT(sent, 0) << toStdout.err;
    EXPECT_EQ(long(traced.size()), sent + received + stale) << toStdout.err;
    EXPECT_TRUE(contains(toStdout.err, "\nTrace (candump log):  standard output\n")) << toStdout.err;
}

// The points of a run and of the decode of its trace, point by point.
void expectSamePoints(const json& recorded, const json& decoded, const std::string& what) {
    const auto a = pointsOf(recorded), b = pointsOf(decoded);
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& p : a)
        for (const char* key : {"value", "raw", "updates", "fromShortReply"})
            EXPECT_EQ(b.at(p.first)[key], p.second[key]) << what << " " << p.first << " " << key;
}

// The same seeded run recorded once as a candump log and once as pcapng (by the name's
// ending): both replay to the same values and counters as the run itself, from a file and,
// told apart by its first bytes, from standard input.
TEST_F(HostRun, PcapngRecordingReplaysLikeItsCandumpTwin) {
    const std::string args = "--config '" + kExample + "' --cycles 40 --json --seed 3 --drop-rate 0.1 --truncate-rate 0.1 "
                            "--noise 0.1 --write charge_limit=321" + kFast;
    std::map<std::string, HostResult> recorded;
    for (const std::string trace : {"trace.log", "trace.pcapng"}) {
        recorded[trace] = run(args + " --out '" + dir + "/rec-" + trace + "' --record '" + dir + "/" + trace + "'");
        ASSERT_EQ(recorded[trace].status, 0) << trace << "\n" << recorded[trace].err;
    }
    EXPECT_EQ(readFile(dir + "/trace.pcapng").substr(0, 4), "\x0a\x0d\x0d\x0a");
    const HostResult& rec = recorded["trace.log"];
    for (const std::string trace : {"trace.log", "trace.pcapng"}) {
        for (const std::string how : {"file", "stdin"}) {
            const std::string replay = how == "file" ? "--replay '" + dir + "/" + trace + "'" : "--replay - <'" + dir + "/" + trace + "'";
            HostResult rep = runCommand(kHost + " --config '" + kExample + "' --json -t --write charge_limit=321 --out '" +
                                            dir + "/rep' " + replay, true);
            ASSERT_EQ(rep.status, 0) << trace << " " << how << "\n" << rep.err;
            EXPECT_EQ(rep.doc["stopReason"], "end of the trace") << trace << " " << how;
            const auto a = pointsOf(rec.doc), b = pointsOf(rep.doc), c = pointsOf(recorded[trace].doc);
            for (const auto& p : a) {
                EXPECT_EQ(b.at(p.first)["raw"], p.second["raw"]) << trace << " " << how << " " << p.first;
                EXPECT_EQ(c.at(p.first)["raw"], p.second["raw"]) << trace << ": the seeded runs differ at " << p.first;
            }
            for (const char* counter : {"framesSent", "framesReceived", "timeouts", "shortReplies", "replies", "writes"})
                EXPECT_EQ(rep.doc["summary"][counter], rec.doc["summary"][counter]) << trace << " " << how << " " << counter;
            EXPECT_EQ(rep.doc["replay"]["otherFrames"]["otherPackets"], 0);
        }
    }
    HostResult text = run("--config '" + kExample + "' --cycles 3 --out '" + dir + "/t' --record '" + dir + "/t.pcapng'" +
                          kFast, false);
    EXPECT_TRUE(contains(text.out, "\nTrace (pcapng):       " + dir + "/t.pcapng\n")) << text.out;

    // A decode of the pcapng gives every point the run's value, and its own --record keeps the
    // frames it read as pcapng again, which decodes the same.
    if (tools_test::emulated()) return;  // --decode needs the sandbox
    const std::string copy = dir + "/copy.pcapng";
    for (const std::string& trace : {dir + "/trace.pcapng", copy}) {
        HostResult dec = run("--config '" + kExample + "' --json --out '" + dir + "/dec' --decode '" + trace + "'" +
                             (trace == copy ? "" : " --record '" + copy + "'"));
        ASSERT_EQ(dec.status, 0) << trace << "\n" << dec.err;
        expectSamePoints(recorded["trace.pcapng"].doc, dec.doc, trace);
        EXPECT_EQ(dec.doc["decode"]["writesSeen"][0]["frame"], "000E0015#0141") << trace;
    }
    EXPECT_EQ(readFile(copy).substr(0, 4), "\x0a\x0d\x0d\x0a");
}


// --decode of a trace that --record wrote gives every point what the recording run gave it,
// with drops, short replies and noise, short replies kept back or handed over as in the run,
// and whatever the marks, from a file or from a pipe as it comes.
TEST_F(HostRun, DecodeOfARecordingGivesEveryPointItsValue) {
    if (tools_test::emulated()) GTEST_SKIP() << "--decode runs the plug-in in the sandbox, which qemu-arm rules out";
    for (const std::string mode : {"skip", "deliver"}) {
        const std::string trace = dir + "/" + mode + ".log";
        HostResult rec = run("--config '" + kExample + "' --cycles 60 --json --out '" + dir + "/rec' --seed 3 "
                             "--drop-rate 0.1 --truncate-rate 0.1 --noise 0.1 --short-replies " + mode + " --record '" +
                             trace + "' --write charge_limit=321" + kFast);
        ASSERT_EQ(rec.status, 0) << rec.err;
        HostResult dec = run("--config '" + kExample + "' --json --out '" + dir + "/dec' --short-replies " + mode +
                             " --decode '" + trace + "'");
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.doc["bus"], "decode " + trace);
        EXPECT_TRUE(dec.doc["sandbox"].get<bool>());
        EXPECT_EQ(dec.doc["stopReason"], "end of the trace");
        expectSamePoints(rec.doc, dec.doc, mode);
        for (const char* counter : {"valuesUpdated", "valuesFromShort", "shortReplies", "shortDelivered", "staleFrames"})
            EXPECT_EQ(dec.doc["summary"][counter], rec.doc["summary"][counter]) << mode << " " << counter;
        EXPECT_GT(rec.doc["summary"]["shortReplies"].get<long>(), 0);
        EXPECT_GT(rec.doc["summary"]["timeouts"].get<long>(), 2);
        const json& d = dec.doc["decode"];
        EXPECT_EQ(d["unknownRequests"], 0) << mode;
        EXPECT_GT(d["allocationFrames"].get<long>(), 3) << mode;
        ASSERT_EQ(d["writes"], 1) << mode;
        EXPECT_EQ(d["writesSeen"][0]["point"], "charge_limit");
        EXPECT_EQ(d["writesSeen"][0]["value"], "321");
        EXPECT_EQ(d["writesSeen"][0]["frame"], "000E0015#0141");
    }

    // Without marks, from a pipe, one JSON line per update: the last line of each point is
    // its value in the run.
    const std::string trace = dir + "/skip.log";
    HostResult rec = run("--config '" + kExample + "' --json --out '" + dir + "/dec' --decode '" + trace + "'");
    ASSERT_EQ(rec.status, 0) << rec.err;
    HostResult lines = runCommand("sed 's/ [TR]$//' '" + trace + "' | " + kHost + " --config '" + kExample +
                                      "' --json-lines --out '" + dir + "/pipe' --decode -",
                                  false);
    ASSERT_EQ(lines.status, 0) << lines.err;
    json last = {{"points", json::array()}};
    std::map<std::string, json> byName;
    long count = 0;
    for (const std::string& line : linesOf(lines.out)) {
        const json point = json::parse(line, nullptr, false);
        ASSERT_TRUE(point.is_object()) << line;
        byName[point["name"].get<std::string>()] = point;
        ++count;
    }
    for (const auto& p : byName) last["points"].push_back(p.second);
    expectSamePoints(rec.doc, last, "json-lines");
    EXPECT_EQ(count, rec.doc["summary"]["valuesUpdated"].get<long>());
    EXPECT_TRUE(contains(lines.err, "\nSummary (decode standard input, end of the trace)\n")) << lines.err;
}

// A trace that is no trace is refused with the line where it went wrong (from a pipe, after
// what came before it was decoded); one that cannot give a value, or asks what the
// configuration has not, ends with 3 and says why. The options that make no sense for a
// decode are refused.
TEST_F(HostRun, DecodeRefusesWhatIsNoTraceAndSaysWhyNothingCame) {
    if (tools_test::emulated()) GTEST_SKIP() << "--decode runs the plug-in in the sandbox, which qemu-arm rules out";
    std::ofstream(dir + "/garbage.log") << "\x7f" "ELF\x01\x02\x03 binary\n";
    std::ofstream(dir + "/late.log") << "(1.000001) can0 000B0010#0006\n(1.000002) can0 000B0010#020B0CE4FF831900\n"
                                        "(1.000003) can0 000B0014#000A01C2\ncut\n";
    std::ofstream(dir + "/empty.log").close();
    std::ofstream(dir + "/other.log") << "(1.000001) can0 00AB0010#0004 T\n(1.000002) can0 00AB0010#0001000200030004 R\n";
    std::ofstream(dir + "/silent.log") << "(1.000001) can0 000B0010#0006 T\n(1.100001) can0 000B0010#0006 T\n";
    const std::string config = "--config '" + kExample + "' --out '" + dir + "/out' ";
    struct Case {
        std::string args;
        int status;
        std::string error;
    } cases[] = {
        {"--decode '" + dir + "/garbage.log'", 2, dir + "/garbage.log:1: expected '(' before the time stamp"},
        {"--decode '" + dir + "/late.log'", 2, dir + "/late.log:4: expected '('"},
        {"--decode /dev/zero", 2, "/dev/zero:1: a line longer than 4096 bytes"},
        {"--decode '" + dir + "/none.log'", 2, dir + "/none.log: cannot open the trace: No such file or directory"},
        {"--decode '" + dir + "/empty.log'", 3, "no value was updated from 0 frames: nothing came"},
        {"--decode '" + dir + "/other.log'", 3,
         "none of the 1 read requests is one that a packet of the configuration asks for (the first: 00AB0010#0004)"},
        {"--decode '" + dir + "/silent.log'", 3, "no reply frame came within the time-out (50 ms in the trace's time"},
        {"--decode x.log --cycles 5", 2, "--cycles counts poll cycles of the host's own, which --decode makes none of"},
        {"--decode x.log --write charge_limit=1", 2, "--decode sends nothing, so --write has no place here"},
        {"--listen vcan0 --gpio /tmp/x", 2, "--listen keeps the plug-in's GPIO pulses in the sandbox"},
        {"--decode x.log --noise 0.1", 2, "--noise acts on the simulated stations only, not on a --decode or --listen"},
    };
    for (const auto& c : cases) {
        HostResult r = run(config + c.args, false);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << c.args << "\n" << r.err;
    }
    // Where the machine has no CAN at all, the socket itself fails.
    HostResult noInterface = run(config + "--listen no-such-can0", false);
    EXPECT_EQ(noInterface.status, 1) << noInterface.err;
    EXPECT_TRUE(contains(noInterface.err, "no CAN interface no-such-can0") ||
                contains(noInterface.err, "cannot open a CAN socket"))
        << noInterface.err;
    HostResult piped = runCommand("cat '" + dir + "/late.log' | " + kHost + " " + config + "--decode -", false);
    EXPECT_EQ(piped.status, 2) << piped.err;
    EXPECT_TRUE(contains(piped.err, "can_tulk_host: standard input:4: expected '('")) << piped.err;
    EXPECT_TRUE(contains(piped.out, "\nsoc             1       0x0010    0x020B 523    52.3000")) << piped.out;
}

// By default a replay keeps the trace's own pace (its time stamps), as canplayer does;
// --ignore-timestamps replays as fast as the plug-in asks, as canplayer -t does.
TEST_F(HostRun, ReplayFollowsTheTraceTimeStampsUnlessTold) {
    const std::string trace = dir + "/trace.log";
    HostResult rec = run("--config '" + kExample + "' --cycles 12 --out '" + dir + "/rec' --record '" + trace + "'" + kFast,
                         false);
    ASSERT_EQ(rec.status, 0) << rec.err;
    // Stretch the recording: each line a further 20 ms after the one before (about 1.5 s).
    std::vector<std::string> lines = linesOf(readFile(trace));
    ASSERT_GT(lines.size(), 50u);
    const long step = 20000;  // microseconds
    std::ofstream stretched(dir + "/slow.log");
    for (size_t i = 0; i < lines.size(); ++i) {
        const long at = long(i) * step;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "(%ld.%06ld", 1700000000L + at / 1000000, at % 1000000);
        stretched << stamp << lines[i].substr(lines[i].find(')')) << "\n";
    }
    stretched.close();
    const double span = double(lines.size() - 1) * double(step) / 1e6;
    HostResult paced = run("--config '" + kExample + "' --json --out '" + dir + "/a' --replay '" + dir + "/slow.log'");
    ASSERT_EQ(paced.status, 0) << paced.err;
    EXPECT_TRUE(paced.doc["replay"]["paced"].get<bool>());
    // The first request starts the clock, so the wait is the span from it on (a little less
    // than the whole), and never much more than the recording.
    EXPECT_GE(paced.doc["replay"]["waitedSeconds"].get<double>(), span - 0.1);
    HostResult fast = run("--config '" + kExample + "' --json --out '" + dir + "/b' --ignore-timestamps --replay '" + dir +
                          "/slow.log'");
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_FALSE(fast.doc["replay"]["paced"].get<bool>());
    EXPECT_EQ(fast.doc["replay"]["waitedSeconds"].get<double>(), 0.0);
    EXPECT_EQ(fast.doc["summary"]["replies"], paced.doc["summary"]["replies"]);
}

TEST_F(HostRun, TracesThatAreNoTraceAreRefused) {
    std::ofstream(dir + "/empty.log").close();
    std::ofstream(dir + "/comments.log") << "# only a comment\n\n";
    std::ofstream(dir + "/garbage.log") << "\x7f" "ELF\x01\x02\x03 binary\n";
    std::ofstream(dir + "/others.log") << "(1.000001) can0 123#R\n(1.000002) can0 20000080#0000000000000000\n";
    std::ofstream(dir + "/late.log") << "(1.000001) can0 7F0#0102000000000000 T\n(1.000002) can0 7F0#00000001 R\ncut\n";
    HostResult rec = run("--config '" + kExample + "' --cycles 3 --out '" + dir + "/rec' --record '" + dir +
                         "/whole.pcapng'" + kFast, false);
    ASSERT_EQ(rec.status, 0) << rec.err;
    // The section header, the interface, four frames, then 20 bytes of the fifth.
    std::ofstream(dir + "/cut.pcapng") << readFile(dir + "/whole.pcapng").substr(0, 28 + 32 + 4 * 60 + 20);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir + "/empty.log", dir + "/empty.log: holds no frame to replay"},
        {dir + "/comments.log", dir + "/comments.log: holds no frame to replay"},
        {dir, dir + ": is a directory, not a trace"},
        {dir + "/garbage.log", dir + "/garbage.log:1: expected '(' before the time stamp"},
        {dir + "/none.log", dir + "/none.log: cannot open the trace: No such file or directory"},
        {dir + "/others.log", dir + "/others.log: holds no frame to replay"},
        // A file is read through before the replay starts.
        {dir + "/late.log", dir + "/late.log:3: expected '(' before the time stamp"},
        // Endless input ends at its first line.
        {"/dev/zero", "/dev/zero:1: a line longer than 4096 bytes, which no candump log line is"},
        // A capture cut short, refused at the block where it ends.
        {dir + "/cut.pcapng", dir + "/cut.pcapng: block 7: the capture ends after 20 of the block's 60 bytes"},
    };
    for (const auto& c : cases) {
        HostResult r = run("--config '" + kExample + "' --out '" + dir + "/out' --replay '" + c.path + "'", false);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_FALSE(exists(dir + "/out")) << c.path << ": nothing may run";
    }
    // A pipe is read as it comes: the replay ends where the bad line is, as a failed run.
    HostResult piped = runCommand("cat '" + dir + "/late.log' | " + kHost + " --config '" + kExample + "' --out '" + dir +
                                      "/out' -t --replay -",
                                  false);
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_TRUE(contains(piped.err, "can_tulk_host: replay stopped: standard input:3: expected '('")) << piped.err;
    HostResult cut = runCommand("cat '" + dir + "/cut.pcapng' | " + kHost + " --config '" + kExample + "' --out '" + dir +
                                    "/out' -t --replay -",
                                false);
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_TRUE(contains(cut.err, "can_tulk_host: replay stopped: standard input: block 7: the capture ends after 20"))
        << cut.err;
}

// Traces of other tools: python-can marks every frame R, plain candump -l marks none, and a
// capture of a busy bus holds remote, CAN FD and error frames. The replay finds what the
// plug-in sends whatever the mark, and passes over the other kinds, counting them.
TEST_F(HostRun, TracesOfOtherToolsReplayAsRecorded) {
    const std::string trace = dir + "/trace.log";
    HostResult rec = run("--config '" + kExample + "' --cycles 12 --json --out '" + dir + "/rec' --record '" + trace + "'" +
                         kFast);
    ASSERT_EQ(rec.status, 0) << rec.err;
    const std::vector<std::string> lines = linesOf(readFile(trace));
    const std::string others[] = {"(1700000000.000000) can0 7F0#R", "(1700000000.000000) can0 123##1AABBCC R",
                                  "(1700000000.000000) can0 20000080#0000000000000000 R"};
    struct Variant {
        std::string name;
        std::string mark;  // what each line ends with instead of " T" or " R"
        bool withOthers;
    } variants[] = {{"python-can", " R", true}, {"candump", "", false}};
    for (const auto& v : variants) {
        std::ofstream out(dir + "/" + v.name + ".log");
        for (size_t i = 0; i < lines.size(); ++i) {
            out << lines[i].substr(0, lines[i].size() - 2) << v.mark << "\n";
            if (v.withOthers && i % 20 == 1) out << others[i / 20 % 3] << "\n";
        }
        out.close();
        HostResult rep = run("--config '" + kExample + "' --json -t --out '" + dir + "/" + v.name + "' --replay '" + dir +
                             "/" + v.name + ".log'");
        ASSERT_EQ(rep.status, 0) << v.name << "\n" << rep.err;
        EXPECT_EQ(rep.doc["stopReason"], "end of the trace") << v.name;
        for (const char* counter : {"framesSent", "framesReceived", "replies", "valuesUpdated"})
            EXPECT_EQ(rep.doc["summary"][counter], rec.doc["summary"][counter]) << v.name << " " << counter;
        const auto a = pointsOf(rec.doc), b = pointsOf(rep.doc);
        for (const auto& p : a) EXPECT_EQ(b.at(p.first)["value"], p.second["value"]) << v.name << " " << p.first;
        const json& skipped = rep.doc["replay"]["otherFrames"];
        const long inserted = v.withOthers ? long((lines.size() + 18) / 20) : 0;
        EXPECT_EQ(skipped["remote"].get<long>() + skipped["canFd"].get<long>() + skipped["error"].get<long>(), inserted)
            << v.name;
        if (v.withOthers) {
            EXPECT_GT(skipped["error"].get<long>(), 0);
        }
    }
    HostResult text = run("--config '" + kExample + "' -t --out '" + dir + "/text' --replay '" + dir + "/python-can.log'",
                          false);
    EXPECT_TRUE(contains(text.out, "\n  other frames         " + std::to_string((lines.size() + 18) / 20) +
                                       " passed over (")) << text.out;
}

// A truncated reply never completes. Skipped, onResponse never sees it; delivered, the
// plug-in decodes what arrived into the points (a register the reply lacks as 0xFFFF), and
// the raw word shown is the one the value came from.
TEST_F(HostRun, ShortRepliesAreSkippedOrDeliveredAsChosen) {
    for (const std::string mode : {"skip", "deliver"}) {
        const std::string out = dir + "/" + mode;
        HostResult r = run("--config '" + kExample + "' --cycles 40 --json --seed 5 --truncate-rate 0.3 "
                           "--short-replies " + mode + " --out '" + out + "'" + kFast);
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
            EXPECT_FALSE(contains(readFile(out + "/plugin-stdout.log"), "Data insufficient for regNum"));
        }
    }
    // Station 2's registers 0x10-0x13 come in one frame, so a truncated reply lacks 0x13
    // (serial_no, scaled 1:1) and the plug-in feeds it 0xFFFF: value and raw word agree
    // whichever reply came last.
    bool sawShort = false;
    for (int seed = 1; seed <= 4; ++seed) {
        HostResult r = run("--config '" + kExample + "' --cycles 30 --json --truncate-rate 0.5 --short-replies deliver "
                           "--seed " + std::to_string(seed) + " --out '" + dir + "/d'" + kFast);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto points = pointsOf(r.doc);
        for (const char* name : {"serial_no", "min_cell_mv"}) {
            const json& p = points.at(name);
            ASSERT_TRUE(p["raw"].is_number()) << name;
            const int word = int(int16_t(p["raw"].get<int>()));
            char value[32];
            std::snprintf(value, sizeof value, "%d.0000", word);
            EXPECT_EQ(p["value"], value) << name << " seed " << seed;
            sawShort = sawShort || p["fromShortReply"].get<bool>();
        }
    }
    EXPECT_TRUE(sawShort) << "no run ended on a short reply: the seeds no longer show the case";

    // The table marks a value that came from a short reply.
    HostResult text = run("--config '" + kExample + "' --cycles 30 --truncate-rate 1 --short-replies deliver --out '" + dir +
                          "/t'" + kFast, false);
    ASSERT_EQ(text.status, 0) << text.err;
    bool marked = false;
    for (const std::string& line : linesOf(text.out))
        if (line.rfind("serial_no ", 0) == 0) marked = contains(line, "0xFFFF -1") && contains(line, "-1.0000*");
    EXPECT_TRUE(marked) << text.out;
    EXPECT_TRUE(contains(text.out, "\n* last value from a short reply\n")) << text.out;
}

// Each run starts with an --out of its own: nothing an earlier run left there mixes in.
TEST_F(HostRun, OutputDirectoryStartsEachRunClean) {
    const std::string out = dir + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    const std::vector<std::string> stale = {"vomra_protocol_rombeska.out.0", "vomra_protocol_rombeska.out.4",
                                            "plugin-stdout.log.1", "plugin-stdout.log"};
    for (const std::string& f : stale) std::ofstream(out + "/" + f) << "from an earlier run\n";
    std::ofstream(out + "/notes.txt") << "the user's own\n";
    HostResult r = run("--config '" + kExample + "' --cycles 3 --json --out '" + out + "'" + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& f : stale)
        EXPECT_FALSE(contains(readFile(out + "/" + f), "from an earlier run")) << f;
    EXPECT_TRUE(exists(out + "/notes.txt")) << "only the host's own files go";
    EXPECT_EQ(r.doc["pluginStdoutRotations"], 0);
}

TEST_F(HostRun, CommandLineFollowsTheUsualConventions) {
    const std::string config = "--config '" + kExample + "'";
    struct Case {
        std::string args;
        int status;
        std::string text;  // in standard output for status 0, else in standard error
    } cases[] = {
        {config + " --cycle 3 --foo bar", 2,
         "unknown option --cycle, did you mean --cycles? Not expected, in order: --cycle 3 --foo bar (see --help)"},
        {config + " --no-sandbx", 2, "unknown option --no-sandbx, did you mean --no-sandbox?"},
        {config + " --jsno=1", 2, "unknown option --jsno, did you mean --json?"},
        {config + " -x", 2, "unknown option -x (see --help)"},
        {"examples/two-stations.json", 2, "unexpected argument examples/two-stations.json"},
        {config + " --drop-rate 2", 2, "--drop-rate: needs a rate from 0 to 1"},
        {config + " --cycles -1", 2, "--cycles: needs a whole number from 0 to 100000000"},
        {config + " --replay x.log --period 5", 2, "--period does not pace a --replay"},
        {config + " --replay x.log --noise 0.1", 2, "--noise acts on the simulated stations only"},
        {config + " --ignore-timestamps", 2, "--ignore-timestamps only changes the pace of a --replay"},
        {"--config - --replay -", 2, "--config - and --replay - cannot both read standard input"},
        {config + " --decode x.log --no-sandbox", 2, "--decode always runs the plug-in in its sandbox"},
        {config + " --listen vcan0 --replay x.log", 2, "--simulate, --replay, --iface, --decode and --listen exclude"},
        {config + " --json --json-lines", 2, "--json and --json-lines exclude each other"},
        // One JSON document alone on its stream.
        {config + " -j --record -", 2, "--json and --record - would both write to standard output"},
        {"--cycles 1", 2, "--config FILE is required"},
        {"-V", 0, "can_tulk_host "},
        {"--help", 0, "0, the default: until a signal"},
        {"--help", 0, "a lost allocation reply makes\n"},
        {"--help", 0, "3 the run ended without a single value\nupdated"},
    };
    for (const auto& c : cases) {
        HostResult r = run(c.args, false);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.text)) << c.args << "\n" << r.out << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("can_tulk_host: ", 0), 0u) << r.err;
        }
    }

    // Short options, and the configuration from standard input.
    HostResult shortOptions = runCommand(kHost + " -c - -n 4 -p 0 -j -o '" + dir + "/out' -w charge_limit=7 <'" + kExample + "'",
                                         true);
    ASSERT_EQ(shortOptions.status, 0) << shortOptions.err;
    EXPECT_EQ(shortOptions.doc["config"], "standard input");
    EXPECT_EQ(shortOptions.doc["cycles"], 4);
    EXPECT_EQ(shortOptions.doc["writes"][0]["frame"], "000E0015#0007");

    // A file name in Latin-1 is no UTF-8: the document shows U+FFFD for its byte.
    const std::string latin1 = writeConfig(exampleWith({}), "caf\xE9.json");
    HostResult named = run("--config '" + latin1 + "' --cycles 1 --json --out '" + dir + "/latin1'" + kFast);
    EXPECT_EQ(named.status, 3) << named.err;
    EXPECT_EQ(named.doc.value("config", ""), dir + "/caf\xEF\xBF\xBD.json");

    // Help and version that could not be written are no success.
    for (const std::string& program : {kHost, kStations}) {
        for (const char* option : {"--help", "-V"}) {
            HostResult full = runCommand("{ " + program + " " + option + " >/dev/full; }", false);
            EXPECT_EQ(full.status, 1) << program << " " << option;
            EXPECT_TRUE(contains(full.err, ": standard output: No space left on device")) << full.err;
        }
    }

    HostResult version = run("--plugin-version --json", false);
    ASSERT_EQ(version.status, 0) << version.err;
    const json v = json::parse(version.out, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << version.out;
    EXPECT_EQ(v["getVersion"], 100);
    EXPECT_TRUE(contains(v.value("library", ""), "libcan_tulk.so")) << version.out;
    HostResult plain = run("--plugin-version", false);
    EXPECT_TRUE(contains(plain.out, "\ngetVersion 100\n")) << plain.out;
}

TEST_F(HostRun, HelpListsEveryOption) {
    HostResult r = run("--help", false);
    ASSERT_EQ(r.status, 0);
    for (const char* o : {"-c,", "--config", "--library", "--plugin-version", "--simulate", "--replay", "-i,", "--iface",
                          "-n,", "--cycles", "-p,", "--period", "--timeout", "--short-replies", "-w,", "--write", "--record",
                          "-t,", "--ignore-timestamps", "--drop-rate", "--truncate-rate", "--wrong-station", "--noise",
                          "--seed", "-j,", "--json", "--json-lines", "--decode", "--listen", "-o,", "--out", "--no-sandbox", "-g,", "--gpio", "-V,", "--version",
                          "--help", "plugin-stdout.log"})
        EXPECT_TRUE(contains(r.out, o)) << o;
}

// Point names in Chinese take two columns a character; the table's columns still line up.
TEST_F(HostRun, TableColumnsLineUpWithWideCharacters) {
    const std::string config = writeConfig(exampleWith({{"/channels/0/devices/0/items/0/name", "电池电量"},
                                                        {"/channels/0/devices/0/packets/0/0", "电池电量"}}));
    HostResult r = run("--config '" + config + "' --cycles 3 --out '" + dir + "/out'" + kFast, false);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header, wide, narrow;
    for (const std::string& line : linesOf(r.out)) {
        if (line.rfind("point ", 0) == 0) header = line;
        if (line.rfind("电池电量", 0) == 0) wide = line;
        if (line.rfind("pack_voltage ", 0) == 0) narrow = line;
    }
    ASSERT_FALSE(wide.empty()) << r.out;
    // Eight columns of name, then spaces up to the 16 of the name column.
    EXPECT_EQ(wide.substr(0, std::string("电池电量").size() + 9), "电池电量        1") << wide;
    EXPECT_EQ(narrow.substr(0, 17), "pack_voltage    1") << narrow;
    EXPECT_EQ(header.substr(0, 17), "point           s") << header;
}

TEST_F(HostRun, StationsProgramCommandLineAndStartFailures) {
    const std::string gpio = dir + "/value";
    std::ofstream(gpio) << "1";
    std::ofstream(dir + "/huge.json") << "{\"registers\": {\"10\": 1e400}}";
    struct Case {
        std::string args;
        int status;
        std::string text;  // in standard output for status 0, else in standard error
    } cases[] = {
        {"--help", 0, "-i,--iface NAME"},
        {"--config '" + kExample + "'", 2, "--iface is required (see --help)"},
        {"--iface vcan0 --config '" + kExample + "' --noise 1.5", 2, "--noise: needs a rate from 0 to 1"},
        {"--iface vcan0 --config '" + dir + "/none.json'", 2, "none.json"},
        {"--iface vcan0 --config '" + dir + "/huge.json'", 2, "huge.json:1:22: the number 1e400 is too large"},
        {"-i vcan0 -c '" + kExample + "' --gpoi x", 2, "unknown option --gpoi, did you mean --gpio?"},
        {"--iface vcan0 --config '" + kExample + "' --gpio '" + dir + "/none'", 1,
         "cannot read the GPIO value file " + dir + "/none"},
        // This machine's kernel may have no CAN at all; either way the interface is refused.
        {"-i nosuch0 -c - -g '" + gpio + "' <'" + kExample + "'", 1, "CAN"},
    };
    for (const auto& c : cases) {
        HostResult r = runCommand(kStations + " " + c.args, false);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.text)) << c.args << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err.rfind("can_tulk_stations: ", 0), 0u) << r.err;
        }
    }
    HostResult help = runCommand(kStations + " --help", false);
    for (const char* o : {"--config", "--gpio", "/sys/class/gpio/gpio436/value", "--record", ".pcapng", "--drop-rate", "--seed", "SIGHUP",
                          "pulse N:", "allocation: station K answered", "write: station K register",
                          "summary:", "registers: station K"})
        EXPECT_TRUE(contains(help.out, o)) << o;
}
