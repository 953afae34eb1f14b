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

#include "ProtocolImpl.h"
#include "elog.h"
#include "elog_port_config.h"

namespace logload {

struct Settings {
    std::string dir;   // log directory; the file is <dir>/load.out
    size_t maxSize = 64 * 1024;
    int semKey = 0x7e570b01;
    int lines = 2000;  // M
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

inline std::string makeTempDir(const char* what) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/can_tulk_" + what + "_XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    return tmpl;
}

// Runs in the child: set up logging as the first component does, with the test's settings.
inline void setUpChildLogging(const Settings& s, int k) {
    const std::string out = s.dir + "/w" + std::to_string(k) + ".out";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(90);
    close(fd);
    static std::string path;
    path = basePath(s.dir);
    ElogPortConfig& config = elog_port_config();
    config.filePath = path.c_str();
    config.fileMaxSize = s.maxSize;
    config.semKey = s.semKey;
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

// Waits for a child for at most `seconds`; a child still running then is killed and
// reported as hanging (-1). Otherwise its exit status or 128 + signal.
inline int waitWriter(pid_t pid, double seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

// What a text holds, by writer: the numbers of the lines found whole (in the order found),
// lines cut short (the asynchronous buffer filled inside them), and pieces that are neither
// (corruption: must never happen).
struct Found {
    std::map<int, std::vector<int>> syncSeqs, infoSeqs;  // writer -> line numbers in order
    long cut = 0;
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

// One piece starting at a line header: whole when it is a header, a time text and exactly
// the message of the writer and line it names, followed by the newline.
inline void classify(const std::string& piece, Found& f) {
    const size_t headLen = 2 + 8 + 2 + 26 + 2;  // "I/" "can_tulk" " [" time "] "
    bool whole = false;
    int k = -1, seq = -1;
    char level = 0;
    if (piece.size() > headLen && piece.compare(2, 10, "can_tulk [") == 0 &&
        isTimeText(piece, 12) && piece.compare(38, 2, "] ") == 0 &&
        std::sscanf(piece.c_str() + headLen, "w%d s%d %c ", &k, &seq, &level) == 3 &&
        k >= 0 && seq >= 0 && level == piece[0] && levelOf(seq) == level) {
        const std::string m = messageOf(k, seq);
        if (piece.size() == headLen + m.size() + 1 && piece.back() == '\n' &&
            piece.compare(headLen, m.size(), m) == 0) {
            whole = true;
        } else if (piece.back() != '\n' && piece.size() < headLen + m.size() + 1 &&
                   piece.compare(headLen, piece.size() - headLen, m, 0, piece.size() - headLen) == 0) {
            ++f.cut;  // a prefix of the right line: the buffer filled inside it
            return;
        }
    }
    if (whole) {
        (level == 'I' ? f.infoSeqs : f.syncSeqs)[k].push_back(seq);
        return;
    }
    if (piece.compare(0, 6, "I/elog") == 0 && piece.find("EasyLogger V") != std::string::npos)
        return;  // the kit's banner
    if (f.bad++ == 0) f.firstBad = piece.substr(0, 200);
}

// Splits a text at every line header ("X/can_tulk [" or the banner's "I/elog"): a cut line
// runs straight into the next header, so every line, whole or cut, starts a piece.
inline Found scan(const std::string& text) {
    Found f;
    std::vector<size_t> starts;
    for (size_t at = 0; at + 12 <= text.size(); ++at) {
        if (text[at + 1] == '/' && std::strchr("AEWIDV", text[at]) &&
            (text.compare(at + 2, 10, "can_tulk [") == 0 || text.compare(at + 2, 8, "elog    ") == 0))
            starts.push_back(at);
    }
    // Every write holds whole lines (ours are far shorter than a drain piece), so a text
    // never begins inside a line.
    const size_t first = starts.empty() ? text.size() : starts.front();
    if (first > 0) {
        ++f.bad;
        f.firstBad = text.substr(0, 200);
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        classify(text.substr(starts[i], end - starts[i]), f);
    }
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
