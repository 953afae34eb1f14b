// Loads libcan_tulk.so the way the host service does: dlopen, CreateInstance, and
// queryInterface for ProtocolI.
#pragma once

#include <string>

#include "interface/ProtocolI.h"

namespace tools {

class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    // Gives the interface reference back. The library itself stays loaded: its logging
    // thread runs until the process ends, so unloading the code under it is never safe.
    ~Plugin();

    bool load(const std::string& path, std::string& error);
    ProtocolI* protocol() const { return m_protocol; }
    int32_t version() const { return m_version; }

private:
    ProtocolI* m_protocol = nullptr;
    int32_t m_version = 0;
};

// Where the packages install the plug-in, e.g. /usr/lib/arm-linux-gnueabihf/can_tulk/libcan_tulk.so.
std::string installedLibrary();

// The plug-in --library defaults to: libcan_tulk.so beside the running executable (a build
// tree), else the plug-in installed with this executable (found relative to it, so an
// install under another prefix works too), else the one beside it again, so that the
// error names the build tree's place.
std::string defaultLibrary();

}  // namespace tools
