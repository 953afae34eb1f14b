// The environment every benchmark program sets up before the first component exists: the
// log file and the GPIO value file in a private directory on tmpfs, a semaphore key of its
// own, and standard output sent to /dev/null, so that the logging thread's console writes
// cost what a real console-less controller pays and nothing scrolls past the results.
//
// The programs refuse to run outside tests/isolate: the first component opens a System V
// semaphore, and only the private IPC namespace keeps that off the machine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_port_config.h"

namespace benchenv {

constexpr int kBenchSemKey = 0x7e57be4c;

// The test command's smoke run: a few rounds of everything, to show the programs still work.
inline bool smokeRun() {
    const char* flag = std::getenv("CAN_TULK_BENCH_SMOKE");
    return flag != nullptr && std::string(flag) == "1";
}

inline bool isolated() {
    const char* flag = std::getenv("CAN_TULK_ISOLATED");
    return flag != nullptr && std::string(flag) == "1";
}

// /dev/shm is tmpfs on Debian; TMPDIR is the fallback where it is missing.
inline const std::string& directory() {
    static std::string dir = [] {
        std::string base = "/dev/shm";
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp ? tmp : "/tmp";
        }
        std::string tmpl = base + "/can_tulk_bench_XXXXXX";
        const char* made = mkdtemp(&tmpl[0]);
        return std::string(made ? made : base);
    }();
    return dir;
}

inline std::string path(const std::string& name) { return directory() + "/" + name; }

inline const std::string& logFilePath() {
    static std::string p = path("can_tulk.out");
    return p;
}

inline const std::string& gpioValuePath() {
    static std::string p = [] {
        std::string q = path("gpio436_value");
        std::FILE* f = std::fopen(q.c_str(), "w");
        if (f) std::fclose(f);
        return q;
    }();
    return p;
}

// Everything the programs created: the log file and its rotations, the GPIO file, the
// comparison logger's file.
inline void removeDirectory() {
    const std::string& dir = directory();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Returns a descriptor of the original standard output for the result reports, or -1.
inline int prepare() {
    ElogPortConfig& config = elog_port_config();
    config.filePath = logFilePath().c_str();
    config.semKey = kBenchSemKey;
    gpioValuePath();
    std::fflush(stdout);
    const int console = dup(STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    std::atexit(removeDirectory);
    return console;
}

// The level filter for one benchmark or probe run, put back afterwards: at ELOG_LVL_WARN the
// plug-in's info lines are not even formatted, so what is left is the protocol's own cost.
class FilterLevel {
public:
    explicit FilterLevel(uint8_t level) : saved_(elog_get_filter_lvl()) {
        elog_set_filter_lvl(level);
    }
    ~FilterLevel() { elog_set_filter_lvl(saved_); }
    FilterLevel(const FilterLevel&) = delete;
    FilterLevel& operator=(const FilterLevel&) = delete;

private:
    uint8_t saved_;
};

inline bool refuseUnlessIsolated(const char* program) {
    if (isolated()) return false;
    std::fprintf(stderr,
                 "%s: run me through tests/isolate (private IPC and mount namespaces), e.g.\n"
                 "  tests/isolate %s\n"
                 "the first component creates a System V semaphore, which must not reach the "
                 "machine's IPC space\n",
                 program, program);
    return true;
}

}  // namespace benchenv
