// The stations on a bus of their own (StationService, as can_tulk_stations runs them): the
// GPIO line read through a value file, frames through SocketCanBus on a socketpair that
// carries struct can_frame records as a raw CAN socket does, and the real plug-in driven by
// the host against them, beside the same run on the in-process bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "TestFrames.h"
#include "tools/Config.h"
#include "tools/Gpio.h"
#include "tools/Host.h"
#include "tools/Model.h"
#include "tools/Plugin.h"
#include "tools/SimBus.h"
#include "tools/SocketCanBus.h"
#include "tools/StationService.h"

using namespace tools;

namespace {

HostConfig example() {
    HostConfig c;
    std::string error;
    EXPECT_TRUE(loadConfig(CAN_TULK_EXAMPLES "/two-stations.json", c, error)) << error;
    return c;
}

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/can_tulk_stations_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The test's end of the socketpair: whole struct can_frame records, as on a raw CAN socket.
struct Peer {
    int fd = -1;
    void send(const CanFrame& f) {
        const struct can_frame k = toKernelFrame(f);
        ASSERT_EQ(::write(fd, &k, sizeof k), ssize_t(sizeof k));
    }
    std::vector<CanFrame> received() {
        std::vector<CanFrame> out;
        struct can_frame k;
        while (::recv(fd, &k, sizeof k, MSG_DONTWAIT) == ssize_t(sizeof k)) {
            CanFrame f;
            if (fromKernelFrame(k, f)) out.push_back(f);
        }
        return out;
    }
};

std::string captured(std::FILE* f, char*& buf) {
    std::fflush(f);
    return buf ? std::string(buf) : std::string();
}

}  // namespace

TEST(Gpio, PulseIsALowLevelFollowedByAHighOneInTheValueFile) {
    TempDir dir;
    const std::string value = dir.path + "/value";
    struct Step {
        const char* content;  // nullptr: the file is missing
        char level;
        bool pulse;
    } steps[] = {
        {nullptr, 0, false}, {"1\n", '1', false},  // high from the start: no pulse yet
        {"0\n", '0', false}, {"0\n", '0', false}, {"1\n", '1', true},
        {"1\n", '1', false}, {"", 0, false},        // unreadable in between...
        {"1", '1', false},                          // ...is no low level
        {"0", '0', false},  {"1", '1', true},       // the plug-in writes without a line end
    };
    PulseDetector detector;
    for (const Step& s : steps) {
        if (s.content) writeText(value, s.content);
        else ::unlink(value.c_str());
        const char level = readGpioLevel(value);
        EXPECT_EQ(level, s.level) << (s.content ? s.content : "(missing)");
        EXPECT_EQ(detector.level(level), s.pulse) << (s.content ? s.content : "(missing)");
    }
}

TEST(StationService, AnswersOnItsOwnBusAfterThePulseItReadsAndSaysSo) {
    TempDir dir;
    const std::string gpio = dir.path + "/value";
    writeText(gpio, "1");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    Peer peer{fds[0]};
    SocketCanBus bus;
    bus.adopt(fds[1], "pair");
    Stations stations(example(), SimFaults());
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    StationService service(stations, bus, gpio, out);
    const auto wait = std::chrono::milliseconds(200);

    const CanFrame allocation1 = frame(0x7F0, false, {1, 2, 0, 0, 0, 0, 0, 0});
    peer.send(allocation1);
    service.step(wait);
    EXPECT_TRUE(peer.received().empty()) << "no pulse seen yet";

    writeText(gpio, "0");
    service.step(std::chrono::milliseconds(0));  // a quiet bus: the line is read all the same
    writeText(gpio, "1");
    peer.send(allocation1);  // sent right after the "1", as the plug-in does in one poll
    service.step(wait);
    EXPECT_EQ(peer.received(), std::vector<CanFrame>{frame(0x7F0, false, {0, 0, 0, 1, 0, 0, 0, 0})});
    peer.send(frame(0x7F0, false, {2, 2, 0, 0, 0, 0, 0, 0}));
    service.step(wait);
    EXPECT_EQ(peer.received().size(), 1u);

    peer.send(frame(0xB0010, true, {0, 6}));  // read 0x10..0x15 of station 1
    service.step(wait);
    const std::vector<CanFrame> reply = peer.received();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], frame(0xB0010, true, {0x02, 0x0B, 0x0C, 0xE4, 0xFF, 0x83, 0x19, 0x00}));
    EXPECT_EQ(reply[1], frame(0xB0014, true, {0x00, 0x0A, 0x01, 0xC2}));
    peer.send(frame(0xE0015, true, {0x02, 0x58}));  // write 600 to 0x15 of station 1
    service.step(wait);
    EXPECT_TRUE(peer.received().empty()) << "writes get no reply";

    for (const std::string& line : summaryLines(stations)) std::fprintf(out, "%s\n", line.c_str());
    const std::string lines = captured(out, text);
    std::fclose(out);
    std::free(text);
    EXPECT_EQ(lines,
              "pulse 1: GPIO " + gpio + " went 0 then 1, every station waits for its address\n"
              "allocation: station 1 answered\n"
              "allocation: station 2 answered\n"
              "write: station 1 register 0x0015 value 600\n"
              "summary: 1 pulses, 2 allocation replies, 1 read replies, 1 writes applied, "
              "1 frames ignored; faults: 0 dropped, 0 truncated, 0 wrong station, 0 noise frames\n"
              "registers: station 1 0x0010=523 0x0011=3301 0x0012=-125 0x0013=6400 0x0014=10 0x0015=600\n"
              "registers: station 2 0x0010=7170 0x0011=3421 0x0012=3398 0x0013=4660 0x0020=181\n");
    ::close(fds[0]);
}

// One implementation of the stations, two transports: the plug-in sees the same values
// through the host from stations on their own bus (reading the GPIO line the plug-in writes,
// as can_tulk_stations does) as from the in-process simulator.
TEST(StationService, PluginThroughTheHostReadsTheSameValuesAsInProcess) {
    const HostConfig config = example();
    struct Run {
        std::map<std::string, std::string> values;
        int32_t chargeLimitRegister = 0;
        long pulses = 0;
        std::string serviceLines;
    };
    auto drive = [&](Bus& bus, Model& model, Stations& stations, Run& run) {
        Plugin plugin;
        std::string error;
        ASSERT_TRUE(plugin.load(CAN_TULK_LIBRARY, error)) << error;
        HostSettings settings;
        settings.replyTimeout = std::chrono::milliseconds(500);
        Host host(*plugin.protocol(), bus, model, settings);
        // The plug-in holds the line low for four polls; pausing between cycles until the
        // stations have answered lets a watcher that reads the line every millisecond see it.
        for (int i = 0; i < 400 && !host.counters().allocated; ++i) {
            host.cycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(host.counters().allocated);
        EXPECT_EQ(host.write("charge_limit", "600").outcome, "sent");
        for (int i = 0; i < 5; ++i) host.cycle();
        for (const Point& p : model.points()) run.values[p.name] = p.item->value;
        run.pulses = host.counters().gpioPulses;
        run.chargeLimitRegister = stations.registerValue(1, 0x15);
    };

    // The plug-in prints every step on standard output; keep it out of the test's own.
    std::fflush(stdout);
    const int screen = ::dup(1);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    ::dup2(fileno(devnull), 1);

    Run inProcess, ownBus;
    {
        SimBus bus(config, SimFaults());
        Model model(config);
        drive(bus, model, bus.stations(), inProcess);
    }
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        SocketCanBus hostBus, stationBus;
        hostBus.adopt(fds[0], "pair");
        stationBus.adopt(fds[1], "pair");
        Stations stations(config, SimFaults());
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        std::atomic<bool> stop{false};
        std::thread service([&] {
            StationService s(stations, stationBus, kGpioValuePath, out);
            while (!stop) s.step(std::chrono::milliseconds(1));
        });
        Model model(config);
        drive(hostBus, model, stations, ownBus);
        stop = true;
        service.join();
        ownBus.serviceLines = captured(out, text);
        std::fclose(out);
        std::free(text);
    }

    std::fflush(stdout);
    ::dup2(screen, 1);
    ::close(screen);
    std::fclose(devnull);

    EXPECT_EQ(inProcess.pulses, 1);
    EXPECT_GE(ownBus.pulses, 1);
    EXPECT_EQ(inProcess.chargeLimitRegister, 600);
    EXPECT_EQ(ownBus.chargeLimitRegister, 600);
    // pack_voltage and max_cell_mv move with every read; the others are fixed registers.
    for (const auto& v : inProcess.values) {
        if (v.first == "pack_voltage" || v.first == "max_cell_mv") continue;
        EXPECT_FALSE(v.second.empty()) << v.first;
        EXPECT_EQ(ownBus.values[v.first], v.second) << v.first;
    }
    EXPECT_EQ(ownBus.values["charge_limit"], "60.0000");
    EXPECT_NE(ownBus.serviceLines.find("allocation: station 2 answered\n"), std::string::npos)
        << ownBus.serviceLines;
    EXPECT_NE(ownBus.serviceLines.find("write: station 1 register 0x0015 value 600\n"), std::string::npos)
        << ownBus.serviceLines;
}
