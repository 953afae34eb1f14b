// A host process as the plug-in meets it in the field, for the tests of what its logging
// does to the process around it: forked from the test program (which never loads the
// plug-in itself, so each host loads it fresh and starts its threads), it loads
// libcan_tulk.so with dlopen, logs through a component and unloads it, in whatever
// surroundings the test gave it first (signal dispositions, limits, descriptors, what lies at
// the log path). It reports through its exit status.
//
// The fixed log path is used as it is: the program runs in the private /mnt of tests/isolate.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/ProtocolI.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fixture.h"

namespace host {

const char* const kLogPath = "/mnt/logs/vomra_protocol_rombeska.out";
// The warn line of a refused write: the one line of it that the calling thread writes.
const char* const kRefusedWarning = "对只读点进行非法写操作";
const char* const kBanner = "] EasyLogger V2.2.99 is initialize success.\n";

inline bool isolated() {
    const char* flag = std::getenv("CAN_TULK_ISOLATED");
    return flag && std::string(flag) == "1";
}

// The log file and its rotations, gone: the cases of one run of the program share /mnt/logs.
inline void clearLogs() {
    for (const char* suffix : {"", ".0", ".1", ".2", ".3", ".4"}) unlink((std::string(kLogPath) + suffix).c_str());
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline long msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
}

// The build's plug-in, or on the emulated board (which has no build tree) the installed one.
inline const char* libraryPath() {
    if (access(CAN_TULK_LIBRARY, F_OK) == 0) return CAN_TULK_LIBRARY;
    return CAN_TULK_INSTALLED_LIBRARY;
}

// The plug-in loaded as a host loads it, with one component.
class Plugin {
public:
    bool load() {
        lib_ = dlopen(libraryPath(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return false;
        auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib_, "CreateInstance"));
        unknown_ = create ? create() : nullptr;
        return unknown_ &&
               unknown_->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol_)) == 0;
    }

    // Writes to a read-only point, each refused: "onWrite" and its values at info level (the
    // drain thread writes them), then the warning, written by the calling thread. The longest
    // call in ms.
    long refusedWrites(int n) {
        TestBus bus;
        Device& device = bus.addDevice("bms1", "1");
        Item& item = bus.addItem(device, {{"起始地址", "10"}, {"读写类型", "RO"}});
        long longest = 0;
        for (int i = 0; i < n; ++i) {
            uint8_t buf[16] = {};
            int32_t len = 0;
            const auto t0 = std::chrono::steady_clock::now();
            protocol_->onWrite(&device, &bus.packet, &item, buf, len, "1", 0);
            const long ms = msSince(t0);
            if (ms > longest) longest = ms;
        }
        return longest;
    }

    // Releases the component and unloads the library (which writes what waits); the ms
    // dlclose took, -1 when the library stayed loaded.
    long unload() {
        protocol_->release();
        unknown_->release();
        const auto t0 = std::chrono::steady_clock::now();
        dlclose(lib_);
        const long ms = msSince(t0);
        return dlopen(libraryPath(), RTLD_NOW | RTLD_NOLOAD) ? -1 : ms;
    }

private:
    void* lib_ = nullptr;
    IUnknown* unknown_ = nullptr;
    ProtocolI* protocol_ = nullptr;
};

// Descriptors of this process open on `path`. Found without opening anything (a directory
// listing would take the lowest free descriptor, which may be one the test closed, and the
// plug-in's console would write into it).
inline std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> fds;
    struct stat named;
    if (stat(path.c_str(), &named) != 0) return fds;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat open;
        if (fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino) fds.push_back(fd);
    }
    return fds;
}

// What a pipe gives until its writers have closed it, for at most `seconds`.
inline std::string readUntilClosed(int fd, double seconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 10) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

// Forks a host that runs `body` and ends with its result as exit status; `parent` runs in the
// test process meanwhile (it may start threads: the fork has happened). The host's exit
// status, 128 + the signal that ended it, or -1 when it ran longer than `seconds` (killed).
inline int runHost(const std::function<int()>& body, double seconds = 60,
                   const std::function<void(pid_t)>& parent = nullptr) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (parent) parent(pid);
    return waitChild(pid, seconds);
}

// What the host's process looks like to a signal: its disposition, the calling thread's mask
// and what is pending. Equal before and after the plug-in ran, when the plug-in left them be.
struct SignalState {
    int signal = 0;
    void (*handler)(int) = nullptr;
    int flags = 0;
    bool blocked = false;
    bool pending = false;

    static SignalState of(int signal) {
        SignalState s;
        s.signal = signal;
        struct sigaction action;
        sigaction(signal, nullptr, &action);
        s.handler = action.sa_handler;
        s.flags = action.sa_flags;
        sigset_t set;
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        s.blocked = sigismember(&set, signal) == 1;
        sigpending(&set);
        s.pending = sigismember(&set, signal) == 1;
        return s;
    }
    bool operator==(const SignalState& o) const {
        return signal == o.signal && handler == o.handler && flags == o.flags && blocked == o.blocked &&
               pending == o.pending;
    }
};

}  // namespace host
