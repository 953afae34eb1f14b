// The Wireshark dissector (tools/wireshark/can_tulk.lua) under tshark, on the pcapng that
// can_tulk_host --record writes: every frame of a simulated run is the protocol's, of the kind
// its identifier and direction say, and carries the registers the run read; frames of other
// protocols on the same bus are left alone. Skipped only where tshark is missing
// (scripts/setup installs it). (scripts/package reads a capture with tcpdump: as root it gives
// up root for a user that the tests' user namespace cannot switch to.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostCommand.h"
#include "PcapngBytes.h"
#include "tools/Pcapng.h"

using nlohmann::json;
using namespace tools;

namespace {

const std::string kHost = tools_test::shellCommand(tools_test::programCommand(CAN_TULK_HOST, true));
const std::string kExample = std::string(CAN_TULK_EXAMPLES) + "/two-stations.json";

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; its exit status in `status`.
std::string output(const std::string& command, int& status) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int rc = ::pclose(p);
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, at)) parts.push_back(part);
    if (!text.empty() && text.back() == at) parts.push_back("");
    return parts;
}

std::vector<long> numbers(const std::string& list) {
    std::vector<long> out;
    for (const std::string& n : split(list, ',')) out.push_back(std::strtol(n.c_str(), nullptr, 0));
    return out;
}

// One frame as tshark shows it with the dissector.
struct Dissected {
    long number = 0;
    uint32_t id = 0;
    bool extended = false;
    char direction = 0;  // 'T' outbound, 'R' inbound
    std::string kind;    // empty: not claimed
    long station = -1, function = -1, count = -1;
    std::vector<long> registers, values;
};

class Dissector : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it): the dissector is not tested";
        char tmpl[] = "/tmp/can_tulk_wireshark_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // A simulated run recording `capture`; its --json document.
    json record(const std::string& capture, const std::string& args) {
        int status = -1;
        const std::string out = output("cd '" + dir + "' && " + kHost + " --config '" + kExample + "' --json --period 0 --out '" +
                                           dir + "/out' --record '" + capture + "' " + args + " 2>'" + dir + "/err'",
                                       status);
        EXPECT_EQ(status, 0) << out;
        return json::parse(out, nullptr, false);
    }

    std::vector<Dissected> dissect(const std::string& capture) {
        int status = -1;
        const std::string text = output(
            "tshark -X lua_script:'" + std::string(CAN_TULK_DISSECTOR) + "' -r '" + capture +
                "' -T fields -E separator=/t -E occurrence=a -E aggregator=, -e frame.number -e can.id -e can.flags.xtd "
                "-e frame.packet_flags_direction -e can_tulk.kind -e can_tulk.station -e can_tulk.function "
                "-e can_tulk.register -e can_tulk.count -e can_tulk.value 2>'" + dir + "/tshark.err'",
            status);
        EXPECT_EQ(status, 0) << text;
        std::ifstream err(dir + "/tshark.err");
        for (std::string line; std::getline(err, line);)
            EXPECT_TRUE(line.find("Running as user") == 0) << "tshark: " << line;
        std::vector<Dissected> frames;
        for (const std::string& line : split(text, '\n')) {
            if (line.empty()) continue;
            const std::vector<std::string> f = split(line, '\t');
            EXPECT_EQ(f.size(), 10u) << line;
            if (f.size() != 10) continue;
            Dissected d;
            d.number = std::stol(f[0]);
            d.id = uint32_t(std::strtoul(f[1].c_str(), nullptr, 10));  // none for an error frame
            d.extended = f[2] == "1" || f[2] == "True";
            const long direction = std::strtol(f[3].c_str(), nullptr, 0);
            d.direction = direction == 2 ? 'T' : direction == 1 ? 'R' : 0;
            d.kind = f[4];
            if (!f[5].empty()) d.station = std::stol(f[5]);
            if (!f[6].empty()) d.function = std::stol(f[6]);
            if (!f[7].empty()) d.registers = numbers(f[7]);
            if (!f[8].empty()) d.count = std::stol(f[8]);
            if (!f[9].empty()) d.values = numbers(f[9]);
            frames.push_back(d);
        }
        return frames;
    }

    std::string dir;
};

// What the host's side of the bus says a frame is: it sent allocation frames, requests and
// writes (T), and received the answers and replies (R).
std::string kindOnTheHostsSide(const Dissected& f) {
    if (!f.extended && f.id == 0x7F0) return f.direction == 'T' ? "allocation" : "allocation answer";
    const long code = (f.id >> 16) & 7;
    if (code == 6) return "write";
    if (code == 3) return f.direction == 'T' ? "read request" : "reply";
    return "?";
}

}  // namespace

TEST_F(Dissector, EveryFrameOfASimulatedRunIsTheProtocolsWithTheRegistersRead) {
    const std::string capture = dir + "/run.pcapng";
    const json doc = record(capture, "--cycles 30 --write charge_limit=600");
    ASSERT_FALSE(doc.is_discarded());
    const std::vector<Dissected> frames = dissect(capture);
    const json& s = doc["summary"];
    ASSERT_EQ(long(frames.size()), s["framesSent"].get<long>() + s["framesReceived"].get<long>() +
                                       s["staleFrames"].get<long>());
    std::map<std::string, long> kinds;
    std::map<std::pair<long, long>, long> lastValue;  // (station, register) -> the last value read
    for (const Dissected& f : frames) {
        ASSERT_NE(f.direction, 0) << "frame " << f.number << ": --record marks every frame's direction";
        EXPECT_EQ(f.kind, kindOnTheHostsSide(f)) << "frame " << f.number;
        ++kinds[f.kind];
        if (f.id != 0x7F0) {
            EXPECT_EQ(f.station, long(f.id >> 19)) << "frame " << f.number;
            EXPECT_EQ(f.function, long((f.id >> 16) & 7)) << "frame " << f.number;
            ASSERT_FALSE(f.registers.empty()) << "frame " << f.number;
            EXPECT_EQ(f.registers.front(), long(f.id & 0xFFFF)) << "frame " << f.number;
        }
        if (f.kind == "reply") {
            ASSERT_EQ(f.registers.size(), f.values.size()) << "frame " << f.number;
            for (size_t i = 0; i < f.values.size(); ++i) {
                EXPECT_EQ(f.registers[i], f.registers.front() + long(i)) << "frame " << f.number;
                lastValue[{f.station, f.registers[i]}] = f.values[i];
            }
        }
        if (f.kind == "read request") {
            EXPECT_GE(f.count, 1) << "frame " << f.number;
        }
        if (f.kind == "write") {
            EXPECT_EQ(f.registers, std::vector<long>{0x15});
            EXPECT_EQ(f.values, std::vector<long>{600});
        }
    }
    EXPECT_EQ(kinds["allocation"], 2);
    EXPECT_EQ(kinds["allocation answer"], 2);
    EXPECT_EQ(kinds["write"], 1);
    EXPECT_GT(kinds["read request"], 50);
    EXPECT_GT(kinds["reply"], kinds["read request"]) << "station 1's packet takes two reply frames";
    // The raw word each point got last is the register the last reply carried, as a signed
    // 16-bit number (0xFF83 is -125).
    long compared = 0;
    for (const json& p : doc["points"]) {
        if (p["raw"].is_null()) continue;
        const auto at = lastValue.find({p["station"].get<long>(), p["register"].get<long>()});
        ASSERT_NE(at, lastValue.end()) << p["name"];
        EXPECT_EQ(at->second, long(int16_t(p["raw"].get<int>()))) << p["name"];
        ++compared;
    }
    EXPECT_EQ(compared, 13);

    // Without the directions (a capture of a tool that has none), the kinds come from the
    // order of requests and replies; with them the other way round (can_tulk_stations records
    // the stations' side), from the direction the allocation frames went. Either way they are
    // the same.
    for (const char* variant : {"undirected", "stations-side"}) {
        const std::string rewritten = dir + "/" + variant + ".pcapng";
        {
            std::string error;
            std::unique_ptr<FrameSource> source = openTrace(capture, error);
            ASSERT_TRUE(source) << error;
            std::FILE* out = std::fopen(rewritten.c_str(), "w");
            ASSERT_NE(out, nullptr);
            PcapngWriter writer(out, "can0");
            for (TraceFrame f; source->next(f);) {
                f.line.direction = variant[0] == 'u' ? 0 : f.line.direction == 'T' ? 'R' : 'T';
                writer.write(f.line);
            }
            std::fclose(out);
        }
        const std::vector<Dissected> again = dissect(rewritten);
        ASSERT_EQ(again.size(), frames.size()) << variant;
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(again[i].kind, frames[i].kind) << variant << " frame " << i + 1;
    }
}

// The simulator's noise frames (standard 0x180..0x1FF, eight random bytes) and a capture of
// other protocols and near misses: none is claimed.
TEST_F(Dissector, FramesOfOtherProtocolsAreNotClaimed) {
    const std::string noisy = dir + "/noise.pcapng";
    const json doc = record(noisy, "--cycles 30 --noise 0.3 --seed 5");
    ASSERT_FALSE(doc.is_discarded());
    long noise = 0;
    for (const Dissected& f : dissect(noisy)) {
        const bool isNoise = !f.extended && f.id >= 0x180 && f.id <= 0x1FF;
        noise += isNoise;
        EXPECT_EQ(f.kind, isNoise ? "" : kindOnTheHostsSide(f)) << "frame " << f.number;
    }
    EXPECT_EQ(noise, doc["simulator"]["noiseFrames"].get<long>());
    EXPECT_GT(noise, 0);

    Capture c;
    c.section().interface(kLinkTypeCanSocketCan, {{2, "can0"}});
    const uint32_t eff = 0x80000000u;
    struct Case {
        const char* what;
        std::string data;  // LINKTYPE_CAN_SOCKETCAN packet data
        const char* kind;  // what the dissector should say; "" for none
    } cases[] = {
        {"an allocation frame among them", socketCan(0x7F0, {1, 2, 0, 0, 0, 0, 0, 0}), "allocation"},
        {"CANopen NMT", socketCan(0x000, {1, 0}), ""},
        {"CANopen SYNC", socketCan(0x080, {}), ""},
        {"CANopen TPDO", socketCan(0x181, {1, 2, 3, 4, 5, 6, 7, 8}), ""},
        {"CANopen SDO", socketCan(0x601, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}), ""},
        {"CANopen heartbeat", socketCan(0x701, {5}), ""},
        {"J1939 engine speed", socketCan(eff | 0x0CF00400, {0xF0, 0x7D, 0x7D, 0, 0, 0xFF, 0xFF, 0xFF}), ""},
        {"J1939 request", socketCan(eff | 0x18EAFF00, {0x00, 0xEE, 0x00}), ""},
        {"J1939 proprietary, 2 bytes", socketCan(eff | 0x18FF0B00, {0, 4}), ""},
        {"0x7F0 too short for an answer", socketCan(0x7F0, {0, 0, 1}), ""},
        {"0x7F1", socketCan(0x7F1, {1, 2, 0, 0, 0, 0, 0, 0}), ""},
        {"read code, station 0", socketCan(eff | 0x00030010, {0, 4}), ""},
        {"read code, station 3", socketCan(eff | 0x001B0010, {0, 4}), ""},
        {"function code 5", socketCan(eff | 0x000D0010, {0, 4}), ""},
        {"read code, odd length", socketCan(eff | 0x000B0010, {0, 4, 0}), ""},
        {"read request for no register", socketCan(eff | 0x000B0010, {0, 0}), ""},
        {"reply past register 0xFFFF", socketCan(eff | 0x000BFFFE, {0, 1, 0, 2, 0, 3, 0, 4}), ""},
        {"write of 4 bytes", socketCan(eff | 0x000E0015, {0, 0, 2, 0x58}), ""},
        {"read code as a standard frame", socketCan(0x010, {0, 4}), ""},
        {"remote frame", socketCan(eff | 0x40000000u | 0x000B0010, {}), ""},
        {"error frame", socketCan(0x20000004u, {0, 0, 0, 0, 0, 0, 0, 0}), ""},
        {"CAN FD frame", socketCan(eff | 0x000B0010, {0, 1, 0, 2, 0, 3, 0, 4}, 0x04, 72), ""},
    };
    uint64_t stamp = 1700000000000000ULL;
    for (const Case& t : cases) c.packet(0, stamp++, t.data, 1);
    const std::string crafted = dir + "/others.pcapng";
    std::ofstream(crafted, std::ios::binary) << c.bytes;
    const std::vector<Dissected> frames = dissect(crafted);
    ASSERT_EQ(frames.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, cases[i].kind) << cases[i].what;
}
