// The plug-in's logging as a host sees it: the level set by CAN_TULK_LOG_LEVEL, and a library
// that is loaded, used and unloaded again and again. Both read the fixed log file, which is
// only safe inside the private /mnt of tests/isolate.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Fixture.h"
#include "ProtocolI.h"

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

// Run by the CTest entries log_level_* with CAN_TULK_LOG_LEVEL set (tests/CMakeLists.txt).
TEST(LogLevel, TheEnvironmentSetsWhichLinesAreWritten) {
    const char* level = std::getenv("CAN_TULK_LOG_LEVEL");
    if (!level) GTEST_SKIP() << "run with CAN_TULK_LOG_LEVEL set (CTest entries log_level_*)";
    if (!isolated()) GTEST_SKIP() << "needs the private /mnt of tests/isolate";
    void* lib = dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
    IUnknown* unknown = create();
    ProtocolI* protocol = nullptr;
    ASSERT_EQ(unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)), 0);
    refusedWrite(protocol);
    protocol->release();
    unknown->release();
    dlclose(lib);  // writes what waits

    const std::string log = readAll(kLogPath);
    const bool known = strcasecmp(level, "error") == 0 || strcasecmp(level, "warn") == 0 ||
                       strcasecmp(level, "info") == 0 || strcasecmp(level, "debug") == 0 ||
                       strcasecmp(level, "verbose") == 0;
    const bool infoShown = !known || (strcasecmp(level, "error") != 0 && strcasecmp(level, "warn") != 0);
    const bool warnShown = !known || strcasecmp(level, "error") != 0;
    EXPECT_EQ(count(log, kBanner), 1) << "the start is logged whatever the level\n" << log;
    EXPECT_EQ(count(log, kInfoLine), infoShown ? 1 : 0) << log;
    EXPECT_EQ(count(log, kWarnLine), warnShown ? 1 : 0) << log;
    const std::string named = std::string("CAN_TULK_LOG_LEVEL=\"") + level +
                              "\" is not one of error, warn, info, debug, verbose: every line is logged\n";
    EXPECT_EQ(count(log, named), known || !*level ? 0 : 1) << log;
}

// A host loads the library, logs through a component, releases it and unloads the library,
// a hundred times: no crash (the drain thread is stopped at unload, after writing what
// waits), and every line of every round in the file and on the console.
TEST(Unloading, LoadLogReleaseUnloadAHundredTimes) {
    if (!isolated()) GTEST_SKIP() << "needs the private /mnt of tests/isolate";
    constexpr int kRounds = 100;
    char consolePath[] = "/tmp/can_tulk_unload_XXXXXX";
    const int console = mkstemp(consolePath);
    ASSERT_GE(console, 0);
    unlink(consolePath);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(console, STDOUT_FILENO);
    for (int round = 0; round < kRounds; ++round) {
        void* lib = dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
        ASSERT_NE(create, nullptr);
        IUnknown* unknown = create();
        ProtocolI* protocol = nullptr;
        ASSERT_EQ(unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)), 0);
        refusedWrite(protocol);
        protocol->release();
        EXPECT_EQ(unknown->release(), 0);
        ASSERT_EQ(dlclose(lib), 0);
        ASSERT_EQ(dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(console, chunk, sizeof chunk, at)) > 0; at += n)
        out.append(chunk, static_cast<size_t>(n));
    close(console);
    const std::string log = readAll(kLogPath);
    for (const std::string* text : {static_cast<const std::string*>(&out), &log}) {
        EXPECT_EQ(count(*text, kBanner), kRounds);
        EXPECT_EQ(count(*text, kInfoLine), kRounds);
        EXPECT_EQ(count(*text, kWarnLine), kRounds);
    }
}

}  // namespace
