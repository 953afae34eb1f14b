/*
 * Loads the plug-in library and holds one reference to its protocol interface, which the
 * destructor releases. load() stores that interface only after every step before it has succeeded,
 * so protocol() stays null after a failed first load. The remaining functions work out which
 * library path to use by default.
 */
#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tools {

Plugin::~Plugin() {
    if (m_protocol) m_protocol->release();
}

bool Plugin::load(const std::string& path, std::string& error) {
    // RTLD_NOW resolves the library's functions at once, so a missing one fails here with a
    // message instead of at its first call. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        error = path + ": cannot load the plug-in: " + (why ? why : "unknown reason") +
                " (build it with `cmake --build --preset native` or give --library)";
        return false;
    }
    auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
    if (!create) {
        error = path + ": exports no CreateInstance; is this the can_tulk plug-in?";
        return false;
    }
    IUnknown* unknown = create();
    if (!unknown) {
        error = path + ": CreateInstance returned no object";
        return false;
    }
    void* out = nullptr;
    const int32_t rc = unknown->queryInterface(IID_ProtocolI_CanTulk, &out);
    // The query added a reference of its own; the one from CreateInstance goes back now.
    unknown->release();
    if (rc != 0 || !out) {
        error = path + ": the component does not offer the ProtocolI interface";
        return false;
    }
    m_protocol = static_cast<ProtocolI*>(out);
    m_version = m_protocol->getVersion();
    return true;
}

namespace {

bool isFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::string executableDir() {
    char self[PATH_MAX];
    // readlink() adds no terminating zero, so the string is built from the returned length. On
    // failure the current directory stands in.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    std::string dir(self, size_t(n));
    const size_t slash = dir.rfind('/');
    // A program directly under the root gives an empty string, and appending "/libcan_tulk.so" to
    // that still forms a correct path.
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

}  // namespace

std::string installedLibrary() { return CAN_TULK_INSTALLED_PLUGIN; }

std::string defaultLibrary() {
    const std::string dir = executableDir();
    const std::string beside = dir + "/libcan_tulk.so";
    if (isFile(beside)) return beside;
    const std::string installed = dir + "/" + CAN_TULK_PLUGIN_FROM_BINDIR;
    if (isFile(installed)) return installed;
    return beside;
}

}  // namespace tools
