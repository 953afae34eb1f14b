// Writer processes for the logging load and fault tests, and the checker that reads back
// what they left on their standard output and in the rotated log files.
//
// A writer is a forked child of the test process (which never sets logging up itself, so the
// child starts from a fresh facility and may start the logging thread). Writer k logs lines
// 0..M-1 at full speed: every 50th line at error level, every 50th (offset 25) at warn
// level, the rest at info level. Each message names its writer and number and carries a
// filler that the checker can rebuild, so a line is either exactly right or it is not:
//
//   E/can_tulk [2024-05-06 07:08:09.123456] w3 s150 E hijabcdefg...#
//
// Standard output of writer k goes to <dir>/w<k>.out; its count of info lines dropped by a
// full asynchronous buffer to <dir>/w<k>.drops.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/impl/ProtocolImpl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WallClock.h"
#include "util/easylogger/inc/elog.h"
#include "util/easylogger/port/elog_port_config.h"

namespace logload {

struct Settings {
    std::string dir;     // consoles and counts; also the log directory unless logDir is set
    std::string logDir;  // the log file is <logDir>/load.out
    size_t maxSize = 64 * 1024;
    int semKey = 0x7e570b01;
    int lines = 2000;  // M
    // The bounds of a caller's wait for the outputs (elog_port_config.h), as production has them.
    long outputWaitMs = ElogPortConfig().outputWaitMs;
    long lineWaitMs = ElogPortConfig().lineWaitMs;
};

inline std::string basePath(const std::string& dir) { return dir + "/load.out"; }

inline char levelOf(int seq) {
    if (seq % 50 == 0) return 'E';
    if (seq % 50 == 25) return 'W';
    return 'I';
}

// Message of line seq of writer k: lengths from 20 to about 300 bytes.
inline std::string messageOf(int k, int seq) {
    char head[48];
    std::snprintf(head, sizeof head, "w%d s%d %c ", k, seq, levelOf(seq));
    std::string m = head;
    const int fill = 10 + (seq * 7 + k * 13) % 290;
    for (int i = 0; i < fill; ++i) m.push_back(static_cast<char>('a' + (k + seq + i) % 10));
    m.push_back('#');
    return m;
}

// A directory of the test's own under TMPDIR (or /tmp), removed when the test ends unless
// it failed: then the consoles and log files stay for a look.
inline std::string makeTempDir(const char* what) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/can_tulk_" + what + "_XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    struct Remover : testing::EmptyTestEventListener {
        std::vector<std::string> dirs;
        void OnTestEnd(const testing::TestInfo& info) override {
            if (info.result()->Passed())
                for (const std::string& d : dirs)
                    nftw(d.c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
                        std::remove(path);
                        return 0;
                    }, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
            dirs.clear();
        }
    };
    static Remover* remover = [] {
        auto* r = new Remover;
        testing::UnitTest::GetInstance()->listeners().Append(r);
        return r;
    }();
    remover->dirs.push_back(tmpl);
    return tmpl;
}

// Runs body in a forked child (which ends the child itself); the child's pid.
template <typename Body>
pid_t forkWith(Body body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) body();
    return pid;
}

// Runs in the child: set up logging as the first component does, with the test's settings.
inline void setUpChildLogging(const Settings& s, int k) {
    const std::string out = s.dir + "/w" + std::to_string(k) + ".out";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(90);
    close(fd);
    static std::string path;
    path = basePath(s.logDir.empty() ? s.dir : s.logDir);
    ElogPortConfig& config = elog_port_config();
    config.filePath = path.c_str();
    config.fileMaxSize = s.maxSize;
    config.semKey = s.semKey;
    config.outputWaitMs = s.outputWaitMs;
    config.lineWaitMs = s.lineWaitMs;
    IUnknown* first = CreateInstance();
    if (!first) _exit(91);
    first->release();
}

inline void logLine(int k, int seq) {
    const std::string m = messageOf(k, seq);
    switch (levelOf(seq)) {
        case 'E': elog_output(ELOG_LVL_ERROR, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "%s", m.c_str()); break;
        case 'W': elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "%s", m.c_str()); break;
        default: elog_output(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "%s", m.c_str()); break;
    }
}

inline void finishChild(const Settings& s, int k) {
    elog_flush();
    std::ofstream(s.dir + "/w" + std::to_string(k) + ".drops") << elog_get_dropped() << "\n";
    _exit(0);
}

// Forks writer k; `pauseEvery` > 0 sleeps 1 ms after so many lines, so that a writer spans a
// fault the test injects and removes while it runs.
inline pid_t startWriter(const Settings& s, int k, int pauseEvery = 0) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setUpChildLogging(s, k);
    for (int seq = 0; seq < s.lines; ++seq) {
        logLine(k, seq);
        if (pauseEvery > 0 && seq % pauseEvery == pauseEvery - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finishChild(s, k);
    return 0;
}

// Writers that stop halfway, so that a test can remove a fault while they run: each writes
// a byte to `ready` after line `lines/2 - 1` and waits for a byte on `go`.
struct Halfway {
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    Halfway() {
        if (pipe(ready) != 0 || pipe(go) != 0) std::abort();
    }
    ~Halfway() {
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    }
    // In the parent: wait until n writers have reached the middle (false after `seconds`).
    bool waitReady(int n, int seconds = 60) {
        for (int got = 0; got < n;) {
            struct timeval tv = {seconds, 0};
            fd_set in;
            FD_ZERO(&in);
            FD_SET(ready[0], &in);
            if (select(ready[0] + 1, &in, nullptr, nullptr, &tv) <= 0) return false;
            char c;
            if (read(ready[0], &c, 1) == 1) ++got;
        }
        return true;
    }
    void release(int n) {
        for (int i = 0; i < n; ++i)
            if (write(go[1], "g", 1) != 1) std::abort();
    }
};

inline pid_t startHalfwayWriter(const Settings& s, int k, Halfway& h) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setUpChildLogging(s, k);
    for (int seq = 0; seq < s.lines; ++seq) {
        if (seq == s.lines / 2) {
            elog_flush();  // the first half has been output (to the console at least)
            char c;
            if (write(h.ready[1], "r", 1) != 1 || read(h.go[0], &c, 1) != 1) _exit(92);
        }
        logLine(k, seq);
    }
    finishChild(s, k);
    return 0;
}

// Waits for a child for at most `seconds`; a child still running then is killed and
// reported as hanging (-1). Otherwise its exit status or 128 + signal.
inline int waitWriter(pid_t pid, double seconds = 120) { return waitChild(pid, seconds); }

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The rotated files oldest first, then the base file: the order in which lines were written.
inline std::string readLogFiles(const std::string& dir, int rotations = 5) {
    std::string all;
    for (int n = rotations - 1; n >= 0; --n) all += readAll(basePath(dir) + "." + std::to_string(n));
    return all + readAll(basePath(dir));
}

// What a text holds, by writer: the numbers of the lines found whole, in the order found;
// info lines cut short where the asynchronous buffer filled; and text that is none of
// these (must never happen on a console; in the shared file, pieces of other processes'
// writes may come between the two writes of one info line, and those are counted apart).
struct Found {
    std::map<int, std::vector<int>> syncSeqs, infoSeqs;  // writer -> line numbers in order
    std::map<int, std::vector<double>> syncTimes;        // their time texts, in seconds
    double firstSyncTime = -1;  // of the first error or warning line in the text
    long cut = 0;
    long announced = 0;  // dropped lines, as the drain thread's announcements count them
    std::vector<std::string> notices;  // the other lines of the tag "elog": their messages
    long fragments = 0;  // shared file only: parts of info lines split by other writes
    long bad = 0;
    std::string firstBad;
};

inline bool isTimeText(const std::string& t, size_t at) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd.dddddd";
    if (t.size() < at + 26) return false;
    for (size_t i = 0; i < 26; ++i) {
        const char c = t[at + i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
}

constexpr size_t kHeadLen = 2 + 8 + 2 + 26 + 2;  // "I/" "can_tulk" " [" time "] "

// The whole line that a text names by its header and message start ("w3 s150 E "), or
// empty text when it names none.
inline std::string namedLine(const std::string& t, size_t at = 0, int* writer = nullptr,
                             int* seq = nullptr) {
    int k = -1, s = -1;
    char level = 0;
    if (t.size() <= at + kHeadLen || t.compare(at + 1, 11, "/can_tulk [") != 0 ||
        !isTimeText(t, at + 12) || t.compare(at + 38, 2, "] ") != 0)
        return std::string();
    if (std::sscanf(t.c_str() + at + kHeadLen, "w%d s%d %c ", &k, &s, &level) != 3 || k < 0 ||
        s < 0 || level != t[at] || levelOf(s) != level)
        return std::string();
    if (writer) *writer = k;
    if (seq) *seq = s;
    return t.substr(at, kHeadLen) + messageOf(k, s) + "\n";
}

// Seconds since the epoch of a time text "2024-05-06 07:08:09.123456" at `at`.
inline double timeOf(const std::string& t, size_t at) {
    const int64_t ns = wallclock::timeTextNs(t, at);
    return ns < 0 ? -1 : static_cast<double>(ns) * 1e-9;
}

inline void markBad(Found& f, const std::string& piece) {
    if (f.bad++ == 0) f.firstBad = piece.substr(0, 300);
}

// Error and warning lines are written by the calling thread in one write each, so each is
// whole wherever it landed, even inside the text of an info line that the logging thread
// wrote in two pieces. Records and removes them; what is left is the logging thread's
// output alone (per process on a console).
inline std::string takeSyncLines(const std::string& text, Found& f) {
    std::string rest;
    size_t from = 0;
    for (size_t at = 0; at + 12 <= text.size(); ++at) {
        if ((text[at] != 'E' && text[at] != 'W') || text.compare(at + 1, 11, "/can_tulk [") != 0)
            continue;
        int k, s;
        const std::string line = namedLine(text, at, &k, &s);
        if (line.empty() || text.compare(at, line.size(), line) != 0) {
            markBad(f, text.substr(at));
            continue;
        }
        f.syncSeqs[k].push_back(s);
        f.syncTimes[k].push_back(timeOf(text, at + 12));
        if (f.firstSyncTime < 0) f.firstSyncTime = f.syncTimes[k].back();
        rest.append(text, from, at - from);
        from = at + line.size();
        at = from - 1;
    }
    return rest.append(text, from, std::string::npos);
}

// The beginning of some line: the header's shape so far, then the named message.
inline bool isLineStart(const std::string& t) {
    static const std::string kHead = "I/can_tulk [dddd-dd-dd dd:dd:dd.dddddd] ";
    for (size_t i = 0; i < t.size() && i < kHead.size(); ++i) {
        const char c = t[i], shape = kHead[i];
        if (shape == 'd' ? (c < '0' || c > '9') : c != shape) return false;
    }
    if (t.size() <= kHead.size()) return true;
    const std::string full = namedLine(t);
    if (!full.empty()) return t.size() < full.size() && full.compare(0, t.size(), t) == 0;
    return t.find_first_not_of("ws0123456789 I", kHead.size()) == std::string::npos;
}

// How many cut lines a text without newline is: a line start, possibly followed by lines
// cut within their first bytes (too short to be found as headers). 0 when it is none.
inline long cutLines(const std::string& t) {
    if (t.empty()) return 0;
    if (isLineStart(t)) return 1;
    static const std::string kHeader = "I/can_tulk [";
    for (size_t j = t.size() > 11 ? t.size() - 11 : 1; j < t.size(); ++j) {
        if (kHeader.compare(0, t.size() - j, t, j, std::string::npos) != 0) continue;
        const long before = cutLines(t.substr(0, j));
        if (before > 0) return before + 1;
    }
    return 0;
}

// The drain thread's announcement of dropped lines: "W/elog     [time] N log lines dropped:
// the buffer was full"; N, or -1 when the text is not one.
inline long announcedDrops(const std::string& t);

// The message of a line the logging says about itself ("W/elog     [time] message\n": a
// lock held long, lines an output lost, a file that cannot be opened), or empty text.
inline std::string noticeOf(const std::string& t) {
    static const std::string kHead = "W/elog     [";
    if (t.compare(0, kHead.size(), kHead) != 0 || !isTimeText(t, kHead.size()) ||
        t.compare(kHead.size() + 26, 2, "] ") != 0 || t.empty() || t.back() != '\n' ||
        t.find('\n') != t.size() - 1)
        return std::string();
    return t.substr(kHead.size() + 28, t.size() - kHead.size() - 29);
}

inline long announcedDrops(const std::string& t) {
    static const std::string kHead = "W/elog     [";
    static const std::string kTail = " log lines dropped: the buffer was full\n";
    if (t.compare(0, kHead.size(), kHead) != 0 || !isTimeText(t, kHead.size()) ||
        t.compare(kHead.size() + 26, 2, "] ") != 0)
        return -1;
    const size_t digits = kHead.size() + 28;
    char* end = nullptr;
    const long n = std::strtol(t.c_str() + digits, &end, 10);
    if (end == t.c_str() + digits || n <= 0) return -1;
    return t.compare(static_cast<size_t>(end - t.c_str()), std::string::npos, kTail) == 0 ? n : -1;
}

// The logging thread's output: info lines, whole or cut where the buffer filled (a cut
// line runs straight into the next line's header), the announcements of dropped lines, the
// logging's other notices, and the kit's banner. On the shared
// file (`shared`), lines split between two writes of one process with another process's
// writes between them are counted as fragments instead.
inline void scanInfo(const std::string& text, Found& f, bool shared) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 12 <= text.size(); ++at)
        if (text.compare(at, 12, "I/can_tulk [") == 0 || text.compare(at, 10, "I/elog    ") == 0 ||
            text.compare(at, 12, "W/elog     [") == 0)
            starts.push_back(at);
    const size_t first = starts.empty() ? text.size() : starts.front();
    if (first > 0) {
        if (shared) ++f.fragments;
        else markBad(f, text.substr(0, first));
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const std::string piece = text.substr(starts[i], end - starts[i]);
        int k, s;
        const size_t nl = piece.find('\n');
        if (namedLine(piece, 0, &k, &s) == piece) {
            f.infoSeqs[k].push_back(s);
        } else if (announcedDrops(piece) > 0) {
            f.announced += announcedDrops(piece);
        } else if (!noticeOf(piece).empty()) {
            f.notices.push_back(noticeOf(piece));
        } else if (nl != std::string::npos && nl + 1 < piece.size() &&
                   namedLine(piece, 0, &k, &s) == piece.substr(0, nl + 1) &&
                   piece.find('\n', nl + 1) == std::string::npos &&
                   cutLines(piece.substr(nl + 1)) > 0) {
            // A whole line, then lines cut within their first bytes, too short to be found
            // as headers.
            f.infoSeqs[k].push_back(s);
            f.cut += cutLines(piece.substr(nl + 1));
        } else if (piece.compare(0, 6, "I/elog") == 0 &&
                   piece.find("EasyLogger V") != std::string::npos &&
                   piece.find('\n') == piece.size() - 1) {
            // the banner
        } else if (nl == std::string::npos && cutLines(piece) > 0) {
            f.cut += cutLines(piece);
        } else if (shared) {
            ++f.fragments;
        } else {
            markBad(f, piece);
        }
    }
}

inline Found scan(const std::string& text, bool shared) {
    Found f;
    scanInfo(takeSyncLines(text, f), f, shared);
    return f;
}

inline long readDrops(const std::string& dir, int k) {
    std::ifstream in(dir + "/w" + std::to_string(k) + ".drops");
    long n = -1;
    in >> n;
    return n;
}

inline int syncLinesOf(int lines) {
    int n = 0;
    for (int s = 0; s < lines; ++s) n += levelOf(s) != 'I';
    return n;
}

// Files in the log directory that belong to the log: the base and its rotations.
inline int countLogFiles(const std::string& dir, std::set<std::string>* strangers = nullptr) {
    int n = 0;
    const std::string base = "load.out";
    for (const char* name : {"load.out", "load.out.0", "load.out.1", "load.out.2", "load.out.3",
                             "load.out.4"}) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) == 0) ++n;
    }
    if (strangers) {
        for (int extra = 5; extra < 12; ++extra) {
            const std::string name = base + "." + std::to_string(extra);
            struct stat st;
            if (stat((dir + "/" + name).c_str(), &st) == 0) strangers->insert(name);
        }
    }
    return n;
}

inline long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace logload
