// Loads libcan_tulk.so the way the host service does: dlopen, CreateInstance, and
// queryInterface for ProtocolI.
#pragma once

#include <string>

#include "ProtocolI.h"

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

// libcan_tulk.so in the directory of the running executable.
std::string libraryBesideExecutable();

}  // namespace tools
