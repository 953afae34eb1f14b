// The file lock between processes: the System V semaphore set-up (create, or wait for the
// creator to mark it initialised), the undo flag, and two processes writing one rotated file.
//
// Each case that sets the semaphore up again runs in a forked child, so the test process
// keeps its own lock. The key is private to the tests (and the IPC namespace to the program).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "LogTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFreshKey = 0x7e57a001;
constexpr int kStaleKey = 0x7e57a002;
constexpr int kLateKey = 0x7e57a003;
constexpr int kUndoKey = 0x7e57a004;

union SemArg {
    int val;
    struct semid_ds* buf;
};

int value(int id) { return semctl(id, 0, GETVAL); }

void setValue(int id, int v) {
    SemArg arg;
    arg.val = v;
    semctl(id, 0, SETVAL, arg);
}

// A set as its creator leaves it between semget and its first semop.
int createUninitialised(int key) { return semget(key, 1, IPC_CREAT | IPC_EXCL | 0666); }

void removeSet(int key) {
    const int id = semget(key, 1, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
}

TEST(FileLock, TheFirstProcessCreatesTheSemaphoreFreeAndMarked) {
    removeSet(kFreshKey);
    EXPECT_EQ(logtest::runInChild([] {
                  elog_file_port_init(kFreshKey);
                  const int id = semget(kFreshKey, 1, 0);
                  ASSERT_GE(id, 0);
                  EXPECT_EQ(value(id), 1);
                  struct semid_ds status;
                  SemArg arg;
                  arg.buf = &status;
                  ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
                  EXPECT_NE(status.sem_otime, 0);
                  EXPECT_EQ(status.sem_perm.mode & 0777, 0666u);
                  elog_file_port_lock();
                  EXPECT_EQ(value(id), 0);
                  elog_file_port_unlock();
                  EXPECT_EQ(value(id), 1);
                  // a second process finds it ready and shares it
                  elog_file_port_init(kFreshKey);
                  elog_file_port_lock();
                  EXPECT_EQ(value(id), 0);
                  elog_file_port_unlock();
              }),
              0);
}

// Its creator died before marking it: ten status reads 10 ms apart, then the process writes
// without the lock.
TEST(FileLock, ANeverInitialisedSemaphoreIsGivenUpAfterTenReads) {
    removeSet(kStaleKey);
    const int id = createUninitialised(kStaleKey);
    ASSERT_GE(id, 0);
    EXPECT_EQ(logtest::runInChild([id] {
                  const Clock::time_point start = Clock::now();
                  elog_file_port_init(kStaleKey);
                  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - start);
                  EXPECT_GE(waited.count(), 100);  // ten waits of 10 ms
                  EXPECT_LT(waited.count(), 5000);
                  // lock and unlock leave the set alone now
                  setValue(id, 1);
                  elog_file_port_lock();
                  EXPECT_EQ(value(id), 1);
                  elog_file_port_unlock();
                  EXPECT_EQ(value(id), 1);
              }),
              0);
}

// Its creator (here the test process) marks it while we wait: the waiting process uses it.
TEST(FileLock, ASemaphoreInitialisedWhileWaitingIsUsed) {
    removeSet(kLateKey);
    const int id = createUninitialised(kLateKey);
    ASSERT_GE(id, 0);
    elog_flush();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        elog_file_port_init(kLateKey);
        elog_file_port_lock();
        const bool locked = value(id) == 0;
        elog_file_port_unlock();
        _exit(locked && value(id) == 1 ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    setValue(id, 0);
    struct sembuf up = {0, 1, 0};
    ASSERT_EQ(semop(id, &up, 1), 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process that ends while it holds the lock gives it back through the undo flag.
TEST(FileLock, AProcessEndingWithTheLockReleasesIt) {
    removeSet(kUndoKey);
    logtest::runInChild([] {
        elog_file_port_init(kUndoKey);
        elog_file_port_lock();
        _exit(0);
    });
    const int id = semget(kUndoKey, 1, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(value(id), 1);
}

// A signal that interrupts the wait for the lock must not leave the caller going on
// unlocked: it waits again. (Going on would let its unlock raise the semaphore to 2, so that
// two processes could write at once.) The test process's own semaphore is held here by a
// plain semop, as another process would hold it.
void onSignal(int) {}

TEST(FileLock, AnInterruptedWaitForTheLockWaitsOn) {
    logtest::startLogging();
    elog_flush();
    const int id = semget(testenv::kTestSemKey, 1, 0);
    ASSERT_GE(id, 0);
    struct sigaction action = {};
    action.sa_handler = onSignal;  // no SA_RESTART: semop returns EINTR
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    struct sembuf down = {0, -1, 0}, up = {0, 1, 0};
    ASSERT_EQ(semop(id, &down, 1), 0);
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        elog_file_port_lock();
        locked = true;
        elog_file_port_unlock();
    });
    ASSERT_TRUE(logtest::waitUntil([&] { return semctl(id, 0, GETNCNT) == 1; }));
    for (int i = 0; i < 5; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(locked) << "the lock was taken while another holder had it";
    EXPECT_TRUE(logtest::waitUntil([&] { return semctl(id, 0, GETNCNT) == 1; }));
    ASSERT_EQ(semop(id, &up, 1), 0);
    waiter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(locked);
    EXPECT_EQ(value(id), 1) << "free, and only once";
}

// Two processes write lines at once into one file with a small limit: every line in the base
// and rotated files is whole, none is lost, and no file grew past the limit by more than one
// write. The children write through the sink: a forked child that logs starts a drain thread
// of its own, which some test runs cannot give a child of a threaded process (whole writer
// processes are LogLoad's).
TEST(FileLock, TwoProcessesWriteWholeLinesAndShareTheRotation) {
    logtest::startLogging();
    const std::string base = testenv::logDirectory() + "/shared.out";
    constexpr size_t kLimit = 32 * 1024;
    constexpr int kLines = 400;
    pid_t children[2];
    elog_flush();
    std::fflush(stdout);
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        if (children[p] == 0) {
            freopen("/dev/null", "w", stdout);
            elog_file_config(base.c_str(), kLimit, 5);
            for (int i = 0; i < kLines; ++i) {
                char line[128];
                const int n = std::snprintf(line, sizeof line, "%c/can_tulk [2024-05-06 07:08:09.%06d] process %d line %d %s\n",
                                            i % 2 ? 'W' : 'E', i, p, i, "................................");
                elog_file_write(line, static_cast<size_t>(n), nullptr);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::regex line(std::string(R"([EW]/can_tulk \[)") + logtest::kTimePattern +
                          R"(\] process ([01]) line (\d+) \.{32})");
    std::set<std::pair<int, int>> seen;
    std::vector<std::string> files = {base};
    for (int n = 0; n < 5; ++n) files.push_back(base + "." + std::to_string(n));
    for (const std::string& file : files) {
        if (!logtest::exists(file)) continue;
        const std::string bytes = logtest::readFile(file);
        EXPECT_LE(bytes.size(), kLimit + ELOG_LINE_BUF_SIZE) << file;
        std::istringstream in(bytes);
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << file << ": " << text;
            EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << text;
        }
    }
    EXPECT_FALSE(logtest::exists(base + ".5"));
    EXPECT_TRUE(logtest::exists(base + ".0"));  // the rotation did happen
    EXPECT_EQ(seen.size(), 2u * kLines);
}

}  // namespace
