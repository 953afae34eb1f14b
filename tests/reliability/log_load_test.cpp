// The logging facility under load: K writer processes log M lines each at full speed into
// one log file with a small size limit, so that it rotates hundreds of times. Nothing may
// be torn, no more than the base file and five rotations may ever exist, every error and
// warning line must arrive, and info lines may go missing only where the asynchronous
// buffer was full (dropped, or cut at the point where it filled). The counts are printed.
//
// CAN_TULK_LOAD_LINES sets M (the default keeps the test command quick; docs/reliability.md
// has the long runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>

#include "LogLoad.h"

namespace {

using namespace logload;

int linesPerWriter() {
    if (const char* env = std::getenv("CAN_TULK_LOAD_LINES")) return std::max(100, std::atoi(env));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__arm__)
    return 4000;  // instrumented or emulated: slower per line, same rotations per byte
#else
    return 50000;
#endif
}

bool strictlyIncreasing(const std::vector<int>& v) {
    return std::adjacent_find(v.begin(), v.end(), [](int a, int b) { return a >= b; }) == v.end();
}

TEST(LogLoad, EightWritersRotatingOftenLoseNoErrorOrWarningLine) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    constexpr int kWriters = 8;
    Settings s;
    s.dir = makeTempDir("load");
    s.lines = linesPerWriter();
    // Six files of 128 KiB hold several times what the eight asynchronous buffers still
    // drain at the end, so the newest error and warning lines stay in the files.
    s.maxSize = 128 * 1024;

    const auto started = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) pids.push_back(startWriter(s, k));

    // Watch the directory while they write: never more than base + 5 rotations, and a
    // rotated file holds at most the limit plus one write.
    int maxFiles = 0;
    long maxRotatedSize = 0;
    std::set<std::string> strangers;
    int running = kWriters;
    std::vector<int> status(kWriters, -2);
    while (running > 0) {
        maxFiles = std::max(maxFiles, countLogFiles(s.dir, &strangers));
        for (int n = 0; n < 5; ++n)
            maxRotatedSize = std::max(maxRotatedSize, fileSize(basePath(s.dir) + "." + std::to_string(n)));
        for (int k = 0; k < kWriters; ++k) {
            if (status[k] != -2) continue;
            int st;
            if (waitpid(pids[k], &st, WNOHANG) == pids[k]) {
                status[k] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(240))
            << "writers hang";
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int k = 0; k < kWriters; ++k) ASSERT_EQ(status[k], 0) << "writer " << k;
    // How long a line may wait for the file lock grows with how slow the machine is (an
    // emulated board with two cores is many times slower than the build machine), and so
    // does the run: 100 ms here, a twentieth of the run where that is longer.
    const double lockWait = std::max(0.1, seconds / 20);

    EXPECT_LE(maxFiles, 6);
    EXPECT_TRUE(strangers.empty()) << *strangers.begin();
    EXPECT_LE(maxRotatedSize, static_cast<long>(s.maxSize) + ELOG_LINE_BUF_SIZE);
    EXPECT_LE(fileSize(basePath(s.dir)), static_cast<long>(s.maxSize) + ELOG_LINE_BUF_SIZE);

    const Found files = scan(readLogFiles(s.dir), true);
    ASSERT_GT(files.firstSyncTime, 0) << "no error or warning line in the files";
    EXPECT_EQ(files.bad, 0) << "a torn error or warning line in the log files: " << files.firstBad;

    std::vector<int> syncExpected;
    for (int seq = 0; seq < s.lines; ++seq)
        if (levelOf(seq) != 'I') syncExpected.push_back(seq);
    const long infoExpected = s.lines - static_cast<long>(syncExpected.size());

    long syncInFiles = 0, dropped = 0, cut = 0, infoWhole = 0, infoInFiles = 0, splitInFiles = 0, bytesOut = 0;
    for (int k = 0; k < kWriters; ++k) {
        const std::string out = readAll(s.dir + "/w" + std::to_string(k) + ".out");
        bytesOut += static_cast<long>(out.size());
        Found console = scan(out, false);
        const long drops = readDrops(s.dir, k);
        EXPECT_EQ(console.bad, 0) << "writer " << k << ": " << console.firstBad;
        // Errors and warnings are written by the calling thread: all of them, in order.
        EXPECT_EQ(console.syncSeqs[k], syncExpected) << "writer " << k << " console";
        const std::vector<int>& info = console.infoSeqs[k];
        EXPECT_TRUE(strictlyIncreasing(info)) << "writer " << k;
        EXPECT_EQ(static_cast<long>(info.size()) + console.cut + drops, infoExpected)
            << "writer " << k << ": info lines neither output, cut nor counted as dropped";
        // Lines are dropped whole, and every drop is announced on the console.
        EXPECT_EQ(console.cut, 0) << "writer " << k;
        EXPECT_EQ(console.announced, drops) << "writer " << k << ": drops not announced";
        dropped += drops;
        cut += console.cut;
        infoWhole += static_cast<long>(info.size());

        // The files keep the newest lines: per writer, a run of its error and warning lines
        // that ends with its last one and holds every one logged after the oldest such line
        // kept (they reach the file at once, give or take the wait for its lock; info lines
        // carry the time they were logged, not written).
        const std::vector<int> sync = files.syncSeqs.count(k) ? files.syncSeqs.at(k) : std::vector<int>();
        const std::vector<int> tail(syncExpected.end() - static_cast<long>(sync.size()), syncExpected.end());
        EXPECT_EQ(sync, tail) << "writer " << k << ": error/warning lines missing from the files";
        const std::vector<double>& times = console.syncTimes[k];
        const long mustKeep = std::count_if(times.begin(), times.end(),
                                            [&](double t) { return t >= files.firstSyncTime + lockWait; });
        EXPECT_GE(static_cast<long>(sync.size()), mustKeep)
            << "writer " << k << ": error/warning lines logged after the oldest kept line are missing";
        syncInFiles += static_cast<long>(sync.size());
        const std::vector<int> fileInfo = files.infoSeqs.count(k) ? files.infoSeqs.at(k) : std::vector<int>();
        EXPECT_TRUE(strictlyIncreasing(fileInfo)) << "writer " << k;
        if (!fileInfo.empty()) {
            // Same pieces as on the console: every info line whole in the files is whole
            // there; the console's lines from the oldest one kept on are in the files unless
            // another process wrote between the two pieces of one of them.
            const std::vector<int> consoleTail(std::lower_bound(info.begin(), info.end(), fileInfo.front()),
                                               info.end());
            std::vector<int> missing;
            std::set_difference(consoleTail.begin(), consoleTail.end(), fileInfo.begin(),
                                fileInfo.end(), std::back_inserter(missing));
            EXPECT_EQ(consoleTail.size(), fileInfo.size() + missing.size())
                << "writer " << k << ": an info line in the files that its console lacks";
            splitInFiles += static_cast<long>(missing.size());
        }
        infoInFiles += static_cast<long>(fileInfo.size());
    }
    std::printf(
        "load: %d writers x %d lines in %.2f s (%.0f lines/s), %.1f MiB to the console, limit "
        "%zu bytes, up to %d files; info lines: %ld whole, %ld dropped (buffer full), %ld cut; "
        "files keep %ld error/warning lines, %ld info lines whole, %ld split by other writers' writes (%ld fragments)\n",
        kWriters, s.lines, seconds, kWriters * s.lines / seconds, bytesOut / 1048576.0, s.maxSize,
        maxFiles, infoWhole, dropped, cut, syncInFiles, infoInFiles, splitInFiles, files.fragments);
    RecordProperty("dropped", static_cast<int>(dropped));
}

}  // namespace
