// The logging facility under faults, with several writer processes: a writer killed while
// it holds the file lock, a semaphore set that was created but never initialised, a log
// directory that cannot be written, a rename that fails during rotation, a full file
// system. Nothing may crash or hang, every console keeps every line it should, and once the
// fault has gone the file takes the lines again. The mounts happen in the test's private
// mount namespace (tests/isolate).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "LogLoad.h"
#include "util/easylogger/plugins/file/elog_file.h"

namespace {

using namespace logload;

constexpr int kWriters = 4;
constexpr int kLines = 2000;

bool isolated() {
    const char* env = std::getenv("CAN_TULK_ISOLATED");
    return env && std::strcmp(env, "1") == 0;
}

std::vector<int> syncSeqsFrom(int from, int to) {
    std::vector<int> v;
    for (int seq = from; seq < to; ++seq)
        if (levelOf(seq) != 'I') v.push_back(seq);
    return v;
}

// Every writer's console holds all its error and warning lines, in order, and nothing torn.
void expectConsolesComplete(const Settings& s, int writers) {
    for (int k = 0; k < writers; ++k) {
        Found console = scan(readAll(s.dir + "/w" + std::to_string(k) + ".out"), false);
        EXPECT_EQ(console.bad, 0) << "writer " << k << ": " << console.firstBad;
        EXPECT_EQ(console.syncSeqs[k], syncSeqsFrom(0, s.lines)) << "writer " << k << " console";
    }
}

// The line numbers of `want` that `got` lacks (gtest shows only the start of long vectors).
std::vector<int> missingFrom(const std::vector<int>& want, const std::vector<int>& got) {
    std::vector<int> missing;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    return missing;
}

// The files hold writer k's error and warning lines from `from` on (and maybe earlier ones).
void expectFilesHoldFrom(const Settings& s, int writers, int from) {
    Found files = scan(readLogFiles(s.dir), true);
    EXPECT_EQ(files.bad, 0) << files.firstBad;
    const std::vector<int> want = syncSeqsFrom(from, s.lines);
    for (int k = 0; k < writers; ++k) {
        const std::vector<int>& got = files.syncSeqs[k];
        std::vector<int> tail;
        std::copy_if(got.begin(), got.end(), std::back_inserter(tail), [&](int seq) { return seq >= from; });
        EXPECT_EQ(tail, want) << "writer " << k << ": lines missing from the file after the fault: "
                              << testing::PrintToString(missingFrom(want, tail))
                              << "; the files' notices: " << testing::PrintToString(files.notices);
    }
}

long countNotices(const Found& f, const std::regex& notice) {
    return std::count_if(f.notices.begin(), f.notices.end(),
                         [&](const std::string& n) { return std::regex_match(n, notice); });
}

// Each writer's console says `notices` once each, in this order; the shared file holds
// `inFile` once per writer (unless `files` is null: rotations took them away).
void expectNotices(const Settings& s, int writers, const std::vector<std::regex>& notices,
                   const std::regex& inFile, const std::string* files) {
    for (int k = 0; k < writers; ++k) {
        const Found console = scan(readAll(s.dir + "/w" + std::to_string(k) + ".out"), false);
        std::vector<std::string> said;
        for (const std::string& n : console.notices)
            for (const std::regex& r : notices)
                if (std::regex_match(n, r)) said.push_back(n);
        ASSERT_EQ(said.size(), notices.size()) << "writer " << k << ": " << testing::PrintToString(console.notices);
        for (size_t i = 0; i < notices.size(); ++i)
            EXPECT_TRUE(std::regex_match(said[i], notices[i])) << "writer " << k << ": " << said[i];
    }
    if (files) {
        EXPECT_EQ(countNotices(scan(*files, true), inFile), writers);
    }
}

long linesIn(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

void waitAll(const std::vector<pid_t>& pids) {
    for (size_t k = 0; k < pids.size(); ++k) EXPECT_EQ(waitWriter(pids[k]), 0) << "writer " << k;
}

int mountTmpfs(const std::string& dir, const char* options, unsigned long flags = 0) {
    return mount("tmpfs", dir.c_str(), "tmpfs", flags, options);
}

// After another process rotated, a writer's next line goes to the new base file: the
// regression test for writers that went on appending to the renamed file.
TEST(LogFaults, WriterGoesOnInTheNewBaseFileAfterAnotherRotated) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("rotated");
    s.maxSize = 4096;
    s.lines = 2;  // writer 0: lines 0 and 1, with the other writer's rotation in between
    Halfway h;
    const pid_t first = startHalfwayWriter(s, 0, h);
    ASSERT_TRUE(h.waitReady(1));
    Settings other = s;
    other.lines = 200;  // about 40 KiB: rotates several times
    const pid_t second = startWriter(other, 1);
    EXPECT_EQ(waitWriter(second), 0);
    h.release(1);
    EXPECT_EQ(waitWriter(first), 0);

    // Writer 0's line 0 (error) went to the file before the other's rotations; its line 1
    // (info), logged after them, joins writer 1's last lines in the base file. (A writer
    // whose handle still pointed at the renamed file saw that file's size, rotated once more
    // and left a base file of its own line alone: files far below the limit, lines lost.)
    Found base = scan(readAll(basePath(s.dir)), true);
    EXPECT_TRUE(base.syncSeqs[0].empty());
    EXPECT_EQ(base.infoSeqs[0], std::vector<int>{1}) << "writer 0's line after the rotation";
    EXPECT_FALSE(base.infoSeqs[1].empty() && base.syncSeqs[1].empty())
        << "writer 0 rotated the base file that writer 1 had just begun";
    EXPECT_LE(fileSize(basePath(s.dir) + ".0"), static_cast<long>(s.maxSize) + ELOG_LINE_BUF_SIZE);
}

// A process that ends while its logging thread still writes: exit() destroys static
// objects under the running thread, which must touch none that are destroyed (under
// AddressSanitizer a destroyed path string was a use after free, and the report then
// deadlocked with the leak check at exit).
TEST(LogFaults, ProcessEndsWhileTheLoggingThreadWrites) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("exit");
    for (int round = 0; round < 8; ++round) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            setUpChildLogging(s, round);
            for (int seq = 1; seq < 400; ++seq)
                if (levelOf(seq) == 'I') logLine(round, seq);
            std::exit(0);  // static destructors run while the buffer still drains
        }
        EXPECT_EQ(waitWriter(pid, 60), 0) << "round " << round;
    }
}

// The writers go on logging while the lock is held for 0.7 s, longer than the info lines
// they log in that time fit in the buffer of what the file is owed: the info lines overflow
// it, counted, and the error and warning lines still reach the file, in order. (When the
// drain thread's batches could fill all of that buffer, a lock held for half a second on the
// emulated board lost warnings.)
TEST(LogFaults, WriterKilledWhileHoldingTheFileLockDoesNotStopTheOthers) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("killed");
    s.maxSize = 10 * 1024 * 1024;
    s.lines = kLines;

    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    std::fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        setUpChildLogging(s, 9);
        elog_file_port_lock();
        if (write(locked[1], "l", 1) != 1) _exit(93);
        pause();
        _exit(94);
    }
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    std::vector<pid_t> pids;
    // About 1 s of writing (1 ms of sleep every second line): all of them still write when
    // the holder dies.
    for (int k = 0; k < kWriters; ++k) pids.push_back(startWriter(s, k, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // While the lock is held no writer reaches the file.
    EXPECT_TRUE(scan(readLogFiles(s.dir), true).syncSeqs.empty());
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_EQ(waitWriter(holder), 128 + SIGKILL);
    waitAll(pids);
    close(locked[0]);
    close(locked[1]);

    expectConsolesComplete(s, kWriters);
    expectFilesHoldFrom(s, kWriters, 0);
}

TEST(LogFaults, SemaphoreSetNeverInitialisedMeansWritingWithoutTheLock) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("seminit");
    s.maxSize = 10 * 1024 * 1024;
    s.lines = kLines;
    s.semKey = 0x7e570b02;
    // Its creator died between creating and initialising it: time of last operation 0.
    const int stale = semget(s.semKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(stale, 0) << std::strerror(errno);

    const auto started = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) pids.push_back(startWriter(s, k));
    waitAll(pids);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 0.09) << "each writer waits about 100 ms before it gives the set up";
    expectConsolesComplete(s, kWriters);
    // Without the lock the processes still append whole writes (no rotation here).
    expectFilesHoldFrom(s, kWriters, 0);

    // The fault goes: the set is removed, and the next processes create and use a proper one.
    ASSERT_EQ(semctl(stale, 0, IPC_RMID), 0);
    Settings again = s;
    again.dir = makeTempDir("seminit2");
    pids.clear();
    for (int k = 0; k < kWriters; ++k) pids.push_back(startWriter(again, k));
    waitAll(pids);
    const int fresh = semget(s.semKey, 1, 0666);
    ASSERT_GE(fresh, 0);
    struct semid_ds status;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &status;
    ASSERT_EQ(semctl(fresh, 0, IPC_STAT, arg), 0);
    EXPECT_NE(status.sem_otime, 0) << "the new set is marked initialised";
    EXPECT_EQ(semctl(fresh, 0, GETVAL), 1) << "and free once every writer has ended";
    expectConsolesComplete(again, kWriters);
    expectFilesHoldFrom(again, kWriters, 0);
    semctl(fresh, 0, IPC_RMID);
}

TEST(LogFaults, UnwritableLogDirectoryThenWritableAgain) {
    if (!isolated()) GTEST_SKIP() << "mounts need the private namespaces of tests/isolate";
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("readonly");
    s.logDir = s.dir + "/logs";
    s.maxSize = 10 * 1024 * 1024;
    s.lines = kLines;
    s.semKey = 0x7e570b03;
    ASSERT_EQ(mkdir(s.logDir.c_str(), 0755), 0);
    ASSERT_EQ(mountTmpfs(s.logDir, "mode=0777", MS_RDONLY), 0) << std::strerror(errno);

    Halfway h;
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) pids.push_back(startHalfwayWriter(s, k, h));
    ASSERT_TRUE(h.waitReady(kWriters));
    EXPECT_EQ(fileSize(basePath(s.logDir)), -1) << "nothing can be created in a read-only directory";
    ASSERT_EQ(mount("tmpfs", s.logDir.c_str(), "tmpfs", MS_REMOUNT, "mode=0777"), 0)
        << std::strerror(errno);
    h.release(kWriters);
    waitAll(pids);
    expectConsolesComplete(s, kWriters);
    Settings files = s;
    files.dir = s.logDir;
    expectFilesHoldFrom(files, kWriters, s.lines / 2);
    // Said once on each console with the path and the reason, and again when it opens; the
    // lines the file missed are counted on both outputs.
    const std::string path = basePath(s.logDir);
    const std::regex lost(R"(\d+ log lines not written to the file: cannot open it: Read-only file system)");
    const std::string all = readLogFiles(s.logDir);
    expectNotices(s, kWriters,
                  {std::regex("cannot open the log file " + path + ": Read-only file system"),
                   std::regex("log file " + path + " opened"), lost},
                  lost, &all);
    umount(s.logDir.c_str());
}

// A log file that cannot be opened at the set-up is said on the console after the start
// banner, which stays the first line, and with the header of a warn line: the drain thread
// runs before the start, but says nothing until output is enabled.
TEST(LogFaults, AFileThatCannotBeOpenedAtTheSetUpIsSaidAfterTheBanner) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("noopen");
    const std::string path = s.dir + "/missing/load.out";
    const std::string console = s.dir + "/console.out";
    const pid_t pid = forkWith([&] {
        const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(90);
        ElogPortConfig& config = elog_port_config();
        config.filePath = path.c_str();
        config.semKey = s.semKey;
        elog_init();  // the file cannot be opened: the sink has something to say
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // drain rounds meanwhile
        CreateInstance()->release();  // the formats, the start, the banner
        elog_flush();
        _exit(0);
    });
    ASSERT_EQ(waitWriter(pid), 0);
    const std::string text = readAll(console);
    const std::regex expected(std::string(R"(I/elog     \[)") + ".{26}" +
                              R"(\] EasyLogger V2\.2\.99 is initialize success\.\nW/elog     \[)" + ".{26}" +
                              R"(\] cannot open the log file )" + path + R"(: No such file or directory\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(LogFaults, RenameFailingDuringRotationSkipsTheFileUntilItWorksAgain) {
    if (!isolated()) GTEST_SKIP() << "mounts need the private namespaces of tests/isolate";
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("rename");
    s.maxSize = 64 * 1024;
    s.lines = 4000;
    s.semKey = 0x7e570b04;
    // ".0" is a mount point: it can be neither removed nor replaced, so every rotation fails.
    const std::string blocked = basePath(s.dir) + ".0";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(mountTmpfs(blocked, "size=4k"), 0) << std::strerror(errno);

    Halfway h;
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) pids.push_back(startHalfwayWriter(s, k, h));
    ASSERT_TRUE(h.waitReady(kWriters));
    // The base file passed the limit and then took nothing more: each write tried the
    // rotation and skipped the file.
    const long stuck = fileSize(basePath(s.dir));
    EXPECT_GT(stuck, static_cast<long>(s.maxSize));
    EXPECT_LE(stuck, static_cast<long>(s.maxSize) + ELOG_LINE_BUF_SIZE);
    EXPECT_EQ(fileSize(basePath(s.dir) + ".1"), -1);

    ASSERT_EQ(umount(blocked.c_str()), 0);
    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    h.release(kWriters);
    waitAll(pids);
    expectConsolesComplete(s, kWriters);
    EXPECT_LE(countLogFiles(s.dir), 6);
    EXPECT_GE(countLogFiles(s.dir), 2) << "rotation works again";
    // The file takes lines again: of the second half (logged after the fault went), per
    // writer a run of its error and warning lines that ends with its last one and holds
    // every one logged after the oldest such line kept (give or take 100 ms of waiting for
    // the lock). Lines logged while every rotation failed are on the consoles only.
    Found files = scan(readLogFiles(s.dir), true);
    EXPECT_EQ(files.bad, 0) << files.firstBad;
    const int half = s.lines / 2;
    const std::vector<int> after = syncSeqsFrom(half, s.lines);
    double oldestKept = 1e300;
    std::vector<std::vector<int>> kept(kWriters);
    for (int k = 0; k < kWriters; ++k) {
        for (size_t i = 0; i < files.syncSeqs[k].size(); ++i) {
            if (files.syncSeqs[k][i] < half) continue;
            kept[k].push_back(files.syncSeqs[k][i]);
            oldestKept = std::min(oldestKept, files.syncTimes[k][i]);
        }
    }
    ASSERT_LT(oldestKept, 1e300) << "no line logged after the fault reached the files";
    for (int k = 0; k < kWriters; ++k) {
        EXPECT_EQ(kept[k], std::vector<int>(after.end() - static_cast<long>(kept[k].size()), after.end()))
            << "writer " << k;
        Found console = scan(readAll(s.dir + "/w" + std::to_string(k) + ".out"), false);
        long mustKeep = 0;
        for (size_t i = 0; i < console.syncSeqs[k].size(); ++i)
            mustKeep += console.syncSeqs[k][i] >= half && console.syncTimes[k][i] >= oldestKept + 0.1;
        EXPECT_GE(static_cast<long>(kept[k].size()), mustKeep)
            << "writer " << k << ": lines logged after the oldest kept one are missing";
    }
    // The lines no rotation let into the file are counted, once it works again.
    const std::regex lost(R"(\d+ log lines not written to the file: cannot rotate it: .+)");
    expectNotices(s, kWriters, {lost}, lost, nullptr);
}

TEST(LogFaults, FullFileSystemThenSpaceAgain) {
    if (!isolated()) GTEST_SKIP() << "mounts need the private namespaces of tests/isolate";
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("full");
    s.maxSize = 10 * 1024 * 1024;
    s.lines = kLines;
    s.semKey = 0x7e570b05;
    s.logDir = s.dir + "/fs";
    ASSERT_EQ(mkdir(s.logDir.c_str(), 0755), 0);
    ASSERT_EQ(mountTmpfs(s.logDir, "size=32k"), 0) << std::strerror(errno);

    Halfway h;
    std::vector<pid_t> pids;
    for (int k = 0; k < kWriters; ++k) pids.push_back(startHalfwayWriter(s, k, h));
    ASSERT_TRUE(h.waitReady(kWriters));
    EXPECT_LE(fileSize(basePath(s.logDir)), 32 * 1024);
    ASSERT_EQ(mount("tmpfs", s.logDir.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
    h.release(kWriters);
    waitAll(pids);
    expectConsolesComplete(s, kWriters);
    // Lines written before the space came back may be lost, but none is cut: a write that
    // fell short is undone. From the second half on every error and warning line is in the
    // file again, and each writer has counted the lines the file missed.
    const std::string bytes = readAll(basePath(s.logDir));
    Found files = scan(bytes, true);
    EXPECT_EQ(files.bad, 0) << files.firstBad;
    EXPECT_EQ(files.cut, 0);
    EXPECT_EQ(files.fragments, 0) << "a cut line, or lines glued together";
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n');
    // Every line a console got is in the file or counted there (in runs: others' undone
    // writes let a short one through now and then).
    const std::regex lost(R"((\d+) log lines not written to the file: No space left on device)");
    long onConsoles = 0, counted = 0;
    for (int k = 0; k < kWriters; ++k) {
        const std::string out = readAll(s.dir + "/w" + std::to_string(k) + ".out");
        onConsoles += linesIn(out);
        long runs = 0;
        for (const std::string& n : scan(out, false).notices) {
            std::smatch m;
            if (!std::regex_match(n, m, lost)) continue;
            ++runs;
            counted += std::stol(m[1]);
        }
        EXPECT_GE(runs, 1) << "writer " << k << " never said what the file missed";
    }
    EXPECT_EQ(onConsoles, linesIn(bytes) + counted);
    // The file's own notices say as much: each is the one its console got, in the file once
    // the file took it (it under-reported when the line of a notice was lost itself).
    long inFile = 0;
    for (const std::string& n : files.notices) {
        std::smatch m;
        if (std::regex_match(n, m, lost)) inFile += std::stol(m[1]);
    }
    EXPECT_EQ(inFile, counted) << "the file's notices of what it missed";
    const std::vector<int> want = syncSeqsFrom(s.lines / 2, s.lines);
    for (int k = 0; k < kWriters; ++k) {
        std::vector<int> tail;
        for (int seq : files.syncSeqs[k])
            if (seq >= s.lines / 2) tail.push_back(seq);
        EXPECT_EQ(tail, want) << "writer " << k;
    }
    umount(s.logDir.c_str());
}

}  // namespace
