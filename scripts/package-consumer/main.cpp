// Includes the host headers both ways a host does, loads the plug-in as the host service does,
// and prints "PATH: version N".
#include <can_tulk/ProtocolI.h>
#include "ProtocolI.h"  // the bare name, as hosts written against the plug-in's tree include it

#include <dlfcn.h>

#include <cstdio>

int main() {
    void* lib = dlopen(CAN_TULK_PLUGIN, RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
    IUnknown* unknown = create ? create() : nullptr;
    ProtocolI* protocol = nullptr;
    if (!unknown ||
        unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)) != 0) {
        std::fprintf(stderr, "%s: no ProtocolI\n", CAN_TULK_PLUGIN);
        return 1;
    }
    unknown->release();
    std::printf("%s: version %d\n", CAN_TULK_PLUGIN, static_cast<int>(protocol->getVersion()));
    protocol->release();
    return 0;
}
