// The plug-in as a host sees it: loaded with dlopen, reached only through CreateInstance.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ProtocolI.h"

namespace {

class Plugin : public testing::Test {
protected:
    void SetUp() override {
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
    EXPECT_EQ(unknown->release(), 1);

    void* other = nullptr;
    _GUID unknownIid = IID_ProtocolI_CanTulk;
    unknownIid.Data4[7] ^= 0x01;
    EXPECT_EQ(unknown->queryInterface(unknownIid, &other), E_NOINTERFACE_CanTulk);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(protocol->release(), 0);
}

TEST_F(Plugin, ExportsNothingButTheFactory) {
    for (const char* name : {"elog_output", "elog_init", "elog_port_output", "elog_file_write",
                             "_ZN12ProtocolImpl7hasInitE", "_ZNK5ObjId8toStringB5cxx11Ev"}) {
        EXPECT_EQ(dlsym(lib_, name), nullptr) << name;
    }
}

}  // namespace
