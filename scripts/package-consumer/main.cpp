// Includes the host headers both ways a host does, loads the plug-in from can_tulk_PLUGIN as
// the host service does, and prints "PATH: version N". With an argument ROOT it loads
// ROOT/PATH instead: the packages unpacked into ROOT stand in for the machine they are
// installed on, where PATH is the plug-in's.
#include <can_tulk/ProtocolI.h>
#include "ProtocolI.h"  // the bare name, as hosts written against the plug-in's tree include it

#include <dlfcn.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string file = std::string(argc > 1 ? argv[1] : "") + CAN_TULK_PLUGIN;
    void* lib = dlopen(file.c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
    IUnknown* unknown = create ? create() : nullptr;
    ProtocolI* protocol = nullptr;
    if (!unknown ||
        unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)) != 0) {
        std::fprintf(stderr, "%s: no ProtocolI\n", file.c_str());
        return 1;
    }
    unknown->release();
    std::printf("%s: version %d\n", CAN_TULK_PLUGIN, static_cast<int>(protocol->getVersion()));
    protocol->release();
    return 0;
}
