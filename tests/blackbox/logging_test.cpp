// The plug-in's logging as a host sees it: the level set by CAN_TULK_LOG_LEVEL, and a library
// that is loaded, used and unloaded again and again. Both read standard output and the fixed
// log file, which is only safe inside the private /mnt of tests/isolate.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "interface/ProtocolI.h"
#include "tests/support/FileContents.h"
#include "tests/support/Fixture.h"

namespace {

const char* const kLogPath = "/mnt/logs/vomra_protocol_rombeska.out";

bool isolated() {
    const char* flag = std::getenv("CAN_TULK_ISOLATED");
    return flag && std::string(flag) == "1";
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One component's work that logs at info and warn level: a write to a read-only point is
// refused ("onWrite", then the warning).
void refusedWrite(ProtocolI* protocol) {
    TestBus bus;
    Device& device = bus.addDevice("bms1", "1");
    Item& item = bus.addItem(device, {{"起始地址", "10"}, {"读写类型", "RO"}});
    uint8_t buf[16] = {};
    int32_t len = 0;
    EXPECT_EQ(protocol->onWrite(&device, &bus.packet, &item, buf, len, "1", 0), 1);
}

const char* const kInfoLine = "] onWrite\n";
const char* const kWarnLine = "对只读点进行非法写操作";
const char* const kBanner = "] EasyLogger V2.2.99 is initialize success.\n";
const char* const kErrorLine =
    "] Allocation reply of 6 bytes has no station byte (byte 7): ignored, allocation state unchanged\n";

// What the process writes on standard output meanwhile: descriptor 1 goes into a file.
class Console {
public:
    Console() {
        char path[] = "/tmp/can_tulk_console_XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ >= 0) unlink(path);
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~Console() {
        text();
        close(fd_);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Puts standard output back; what was written.
    std::string text() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return fileContents(fd_);
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// A host's session: the library loaded afresh, one component made and its work done, the
// component released and the library unloaded (which writes what waits).
void withComponent(void (*work)(ProtocolI*)) {
    void* lib = dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
    ASSERT_NE(create, nullptr);
    IUnknown* unknown = create();
    ProtocolI* protocol = nullptr;
    ASSERT_EQ(unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)), 0);
    work(protocol);
    protocol->release();
    EXPECT_EQ(unknown->release(), 0);
    ASSERT_EQ(dlclose(lib), 0);
    ASSERT_EQ(dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}

// A component's work that logs at each level the plug-in uses: an allocation reply too short
// to name its station ("onResponse", then an error line), then a refused write.
void logAtEveryLevel(ProtocolI* protocol) {
    TestBus bus;
    Device& device = bus.addDevice("bms1", "1");
    Item& item = bus.addItem(device, {{"起始地址", "10"}});
    bus.packet.items = {&item};
    device.commState = 16;  // an allocation frame went out
    uint8_t reply[6] = {0x00, 0x00, 0x07, 0xF0, 0x01, 0x02};
    int result = 0;
    EXPECT_EQ(protocol->onResponse(&device, &bus.packet, &item, reply, 6, result), 0);
    refusedWrite(protocol);
}

// What a value of CAN_TULK_LOG_LEVEL leaves: the lines up to its level (the plug-in writes
// none at assert, debug and verbose), or, for a value it does not take, every line and the
// notice that says so.
enum Effect { kAssert, kError, kWarn, kInfo, kDebug, kVerbose, kNotice };

struct LevelCase {
    const char* name;
    const char* value;  // null: unset
    Effect effect;
};

const LevelCase kLevelCases[] = {
    {"assert", "assert", kAssert},
    {"error", "error", kError},
    {"warn", "warn", kWarn},
    {"info", "info", kInfo},
    {"debug", "debug", kDebug},
    {"verbose", "verbose", kVerbose},
    {"upper_case", "WARN", kWarn},
    {"mixed_case", "Error", kError},
    {"syslog_err", "err", kError},
    {"syslog_warning", "warning", kWarn},
    {"journald_WARNING", "WARNING", kWarn},
    {"syslog_notice_is_warn", "notice", kWarn},
    {"number_0", "0", kAssert},
    {"number_1", "1", kError},
    {"number_2", "2", kWarn},
    {"number_3", "3", kInfo},
    {"number_4", "4", kDebug},
    {"number_5", "5", kVerbose},
    {"trailing_space", "warn ", kWarn},
    {"spaces_and_tabs_around", " \t error\t ", kError},
    {"carriage_return_of_a_dos_file", "warn\r", kWarn},
    {"unset", nullptr, kVerbose},
    {"empty", "", kVerbose},
    {"blank", " \t ", kVerbose},
    {"unknown_word", "bogus", kNotice},
    {"longer_word", "warnings", kNotice},
    {"space_inside", "wa rn", kNotice},
    {"syslog_crit", "crit", kNotice},
    {"number_6", "6", kNotice},
    {"negative_number", "-1", kNotice},
    {"two_digits", "02", kNotice},
};

// The value as a C literal, for the test's name.
void PrintTo(const LevelCase& c, std::ostream* os) {
    if (!c.value) {
        *os << "unset";
        return;
    }
    *os << '"';
    for (const char* p = c.value; *p; ++p)
        *os << (*p == '\t' ? "\\t" : *p == '\r' ? "\\r" : std::string(1, *p));
    *os << '"';
}

class LogLevel : public testing::TestWithParam<LevelCase> {};

// Each value in a library loaded afresh, which reads the variable with its first component.
TEST_P(LogLevel, LeavesOutTheLinesAboveIt) {
    if (!isolated()) GTEST_SKIP() << "needs the private /mnt of tests/isolate";
    const LevelCase& c = GetParam();
    const int level = c.effect == kNotice ? kVerbose : c.effect;
    if (c.value)
        setenv("CAN_TULK_LOG_LEVEL", c.value, 1);
    else
        unsetenv("CAN_TULK_LOG_LEVEL");
    unlink(kLogPath);
    Console console;
    withComponent(logAtEveryLevel);
    unsetenv("CAN_TULK_LOG_LEVEL");

    const std::string notice =
        std::string("] CAN_TULK_LOG_LEVEL=\"") + (c.value ? c.value : "") +
        "\" is not one of assert, error, err, warn, warning, notice, info, debug, verbose, 0 to 5 "
        "(in any case): every line is logged\n";
    const std::string outputs[] = {console.text(), readAll(kLogPath)};
    for (const std::string& text : outputs) {
        SCOPED_TRACE(&text == &outputs[0] ? "standard output" : "the log file");
        EXPECT_EQ(count(text, kBanner), 1) << "the start is logged whatever the level\n" << text;
        EXPECT_EQ(count(text, kErrorLine), level >= 1 ? 1 : 0) << text;
        EXPECT_EQ(count(text, kWarnLine), level >= 2 ? 1 : 0) << text;
        EXPECT_EQ(count(text, kInfoLine), level >= 3 ? 1 : 0) << text;
        if (c.effect != kNotice) {
            EXPECT_EQ(count(text, "CAN_TULK_LOG_LEVEL"), 0) << text;
            continue;
        }
        // A warn line of the plug-in, written at once while the first component is made.
        const size_t at = text.find(notice);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.rfind("W/can_tulk [", at), text.rfind('\n', at) + 1) << text;
        EXPECT_LT(at, text.find(kErrorLine)) << text;
        EXPECT_EQ(count(text, "CAN_TULK_LOG_LEVEL"), 1) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, LogLevel, testing::ValuesIn(kLevelCases),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.name);
                         });

// A host loads the library, logs through a component, releases it and unloads the library,
// a hundred times: no crash (the drain thread is stopped at unload, after writing what
// waits), and every line of every round in the file and on the console.
TEST(Unloading, LoadLogReleaseUnloadAHundredTimes) {
    if (!isolated()) GTEST_SKIP() << "needs the private /mnt of tests/isolate";
    constexpr int kRounds = 100;
    Console console;
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) withComponent(refusedWrite);
    const std::string out = console.text();
    const std::string log = readAll(kLogPath);
    for (const std::string* text : {static_cast<const std::string*>(&out), &log}) {
        EXPECT_EQ(count(*text, kBanner), kRounds);
        EXPECT_EQ(count(*text, kInfoLine), kRounds);
        EXPECT_EQ(count(*text, kWarnLine), kRounds);
    }
}

}  // namespace
