// The plug-in as a host sees it: loaded with dlopen, reached only through CreateInstance.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "interface/ProtocolI.h"

namespace {

// Each test opens the library anew through SetUp; there is no dlclose, so its static state carries
// over between tests run in one process.
class Plugin : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call.
        lib_ = dlopen(CAN_TULK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        create_ = reinterpret_cast<CreateInstanceFn>(dlsym(lib_, "CreateInstance"));
        ASSERT_NE(create_, nullptr);
    }
    void* lib_ = nullptr;
    CreateInstanceFn create_ = nullptr;
};

TEST_F(Plugin, HostReachesProtocolThroughTheFactory) {
    IUnknown* unknown = create_();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->getVersion(), 100);

    ProtocolI* protocol = nullptr;
    ASSERT_EQ(unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)),
              0);
    ASSERT_EQ(static_cast<void*>(protocol), static_cast<void*>(unknown));
    // The count goes from 1 at creation to 2 through queryInterface, so this release leaves 1 and
    // the last one below gives 0.
    EXPECT_EQ(unknown->release(), 1);

    void* other = nullptr;
    _GUID unknownIid = IID_ProtocolI_CanTulk;
    // One flipped bit in the last byte must be enough for a refusal.
    unknownIid.Data4[7] ^= 0x01;
    EXPECT_EQ(unknown->queryInterface(unknownIid, &other), E_NOINTERFACE_CanTulk);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(protocol->release(), 0);
}

TEST_F(Plugin, ExportsNothingButTheFactory) {
    for (const char* name : {"elog_output", "elog_init", "elog_port_output", "elog_file_write",
                             "_ZN12ProtocolImpl7hasInitE", "_ZNK5ObjId8toStringB5cxx11Ev"}) {
        // dlsym on a handle searches the library's dependencies too, so null rules out both.
        EXPECT_EQ(dlsym(lib_, name), nullptr) << name;
    }
}

// The fixed log path is only safe to use inside the private mounts of tests/isolate.
TEST_F(Plugin, LogsToTheFixedFileFromTheFirstComponent) {
    const char* isolated = std::getenv("CAN_TULK_ISOLATED");
    if (isolated == nullptr || std::string(isolated) != "1")
        GTEST_SKIP() << "needs the private /mnt of tests/isolate";
    IUnknown* unknown = create_();
    ASSERT_NE(unknown, nullptr);
    const char* path = "/mnt/logs/vomra_protocol_rombeska.out";
    std::string text;
    // Waits at most 200 x 10 ms = 2 s for the banner; a file that can't be opened yet reads as
    // empty text and is tried again.
    for (int i = 0; i < 200 && text.find("initialize success") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // rfind from position 0 can match only at the start. "elog" is padded to 8 characters and one
    // space follows, hence five spaces.
    EXPECT_EQ(text.rfind("I/elog     [", 0), 0u) << text;
    EXPECT_NE(text.find("] EasyLogger V2.2.99 is initialize success.\n"), std::string::npos);
    unknown->release();
}

}  // namespace
