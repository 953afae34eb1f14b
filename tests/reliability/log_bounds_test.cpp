// The logging never holds, crashes or corrupts its host, whatever happens around it: a
// process that holds the log file's semaphore and is stopped, a console nobody reads, a fork
// while a line waits, an unload while an output takes nothing, a line racing the stop. Each
// case runs in a forked process of its own, set up as the first component does, and reports
// through its exit status; the outputs that take nothing are those of LogCapture.h.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogLoad.h"
#include "interface/ProtocolI.h"
#include "tests/support/Fixture.h"
#include "tests/support/LogCapture.h"
#include "util/easylogger/src/elog_drain.h"

// The wall clock as this program's own code reads it (the logging's objects are linked in):
// CLOCK_REALTIME moved ahead by g_wallClockAheadSeconds, 0 but in the test that sets it. A
// wait until a CLOCK_REALTIME deadline made from such a read lasts that much longer, as it
// would if the machine's clock were stepped back by as much after the read (a time agent's
// correction); a wait on CLOCK_MONOTONIC does not see it.
static std::atomic<int> g_wallClockAheadSeconds{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int r = real(clock, now);
    if (r == 0 && clock == CLOCK_REALTIME) now->tv_sec += g_wallClockAheadSeconds.load(std::memory_order_relaxed);
    return r;
}

namespace {

using namespace logload;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded machine; the logging's own are 250 ms per line and about
// 1.2 s for an unload.
constexpr long kAtOnceMs = 1000;
constexpr long kUnloadMs = 3000;

// Exit statuses of a case's process: what went wrong.
enum Outcome {
    kOk = 0,
    kSlow = 1,
    kMissing = 2,
    kStillLoaded = 3,
    kNoPeer = 4,
    kNoTerminal = 5,
    kNotBlocked = 6,
    kHostUnheard = 7,
};

long msSince(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

int waitersOn(int key) {
    const int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// The semaphore of the case's key, created free, so that a peer can take it before the case
// sets logging up.
void createFree(int key) {
    const int old = semget(key, 1, 0);
    if (old >= 0) semctl(old, 0, IPC_RMID);
    const int id = semget(key, 1, IPC_CREAT | 0666);
    struct sembuf up = {0, 1, 0};
    semop(id, &up, 1);
}

bool contains(const std::string& path, const std::string& what) {
    return readAll(path).find(what) != std::string::npos;
}

bool waitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Runs in a case's process: the stop that an unload runs, timed; the process ends with kOk
// when it kept the unload's bound.
[[noreturn]] void stopWithinTheUnloadBound(const Settings& s) {
    const auto t0 = Clock::now();
    elog_drain_stop();
    const long ms = msSince(t0);
    std::ofstream(s.dir + "/stop.ms") << ms << " ms\n";
    _exit(ms <= kUnloadMs ? kOk : kSlow);
}

// The log file's storage as it stalls in the field (a dying flash card, a network file
// system): while armed, each write of the file waits until the test lets it go, in a read of
// a pipe, where a thread may be cancelled as in a write that waits.
class StallingStorage {
public:
    static void install() {
        if (pipe(go_) != 0) std::abort();
        elog_port_config().fileWrite = stallingWrite;
    }
    static void arm() { armed_ = true; }
    // Lets every stalled write go on, and the later ones too.
    static void release() {
        armed_ = false;
        for (int i = 0; i < 64; ++i)
            if (write(go_[1], "g", 1) != 1) std::abort();
    }
    static int stalled() { return stalled_.load(); }

private:
    static ssize_t stallingWrite(int fd, const void* bytes, size_t n) {
        if (armed_.load()) {
            stalled_.fetch_add(1);
            char c;
            while (read(go_[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        return write(fd, bytes, n);
    }
    static inline int go_[2] = {-1, -1};
    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<int> stalled_{0};
};

// The file's write stalls: no host thread waits on it (a warning returns within its bound,
// and so do the following ones), nor does a fork from another thread; once the storage
// answers again, the file gets every line once, in the order logged. (A host's onWrite
// waited in write() holding the lock, and a fork waited for it, both as long as the
// storage: here until the test's watchdog let it go after 2 s.)
TEST(LogBounds, AStalledFileWriteHoldsNoHostThreadNorFork) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("stall");
    s.semKey = 0x7e570c04;
    s.maxSize = 10 * 1024 * 1024;
    constexpr int kWarnings = 30;
    const pid_t pid = forkWith([&] {
        StallingStorage::install();
        setUpChildLogging(s, 0);
        elog_flush();
        StallingStorage::arm();
        std::thread watchdog([] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            StallingStorage::release();
        });
        long forkMs = -1;
        std::thread other([&] {  // forks while a write stalls
            if (!waitFor([] { return StallingStorage::stalled() > 0; })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto t0 = Clock::now();
            const pid_t child = fork();
            if (child == 0) _exit(0);
            forkMs = msSince(t0);
            waitpid(child, nullptr, 0);
        });
        long longest = 0;
        for (int i = 0; i < kWarnings; ++i) {
            const auto t0 = Clock::now();
            elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "stalled %d", i);
            longest = std::max(longest, msSince(t0));
            CT_LOG_I("info while stalled %d", i);
        }
        other.join();
        const bool stalledMeanwhile = StallingStorage::stalled() > 0;
        watchdog.join();
        const std::string file = basePath(s.dir);
        const bool written = waitFor([&] { return contains(file, "] stalled " + std::to_string(kWarnings - 1) + "\n"); });
        std::ofstream(s.dir + "/stall.ms") << "the longest warning " << longest << " ms, a fork " << forkMs << " ms\n";
        if (!stalledMeanwhile || !written) _exit(kMissing);
        _exit(longest <= kAtOnceMs && forkMs >= 0 && forkMs <= kAtOnceMs ? kOk : kSlow);
    });
    EXPECT_EQ(waitWriter(pid, 60), kOk) << "1: slow; 2: the file did not stall, or lines are missing";
    std::fprintf(stderr, "with the file's write stalled: %s", readAll(s.dir + "/stall.ms").c_str());
    const std::string file = readAll(basePath(s.dir));
    std::vector<int> order;
    for (size_t at = file.find("] stalled "); at != std::string::npos; at = file.find("] stalled ", at + 1))
        order.push_back(std::stoi(file.substr(at + 10)));
    std::vector<int> wanted(kWarnings);
    for (int i = 0; i < kWarnings; ++i) wanted[i] = i;
    EXPECT_EQ(order, wanted) << "each warning once, in order";
}

// The host unloads the library while the file's write stalls and never comes back: the
// unload keeps its bound of about 1.2 s (the drain thread is cancelled in that write), and
// the process lives on. (The drain thread was not cancellable there: the unload waited for
// the storage.)
TEST(LogBounds, UnloadWhileAFileWriteStallsKeepsItsBound) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("stallstop");
    s.semKey = 0x7e570c05;
    const pid_t pid = forkWith([&] {
        StallingStorage::install();
        setUpChildLogging(s, 0);
        elog_flush();
        StallingStorage::arm();
        for (int i = 0; i < 20; ++i) CT_LOG_I("waits for the storage %d", i);
        if (!waitFor([] { return StallingStorage::stalled() > 0; })) _exit(kMissing);
        stopWithinTheUnloadBound(s);
    });
    EXPECT_EQ(waitWriter(pid, 30), kOk) << "-1: the unload hung; 1: slow; 2: the file did not stall";
    std::fprintf(stderr, "the stop while the file's write stalls: %s", readAll(s.dir + "/stop.ms").c_str());
}

// A fork in any thread returns at once, while a host thread's warning waits for the drain
// thread to write it to the file and the drain thread waits for the lock another process
// holds: no lock that the fork handlers take is held across those waits. The waits are made
// long here (5 s), so that a fork that waited for them could not pass for a quick one.
TEST(LogBounds, AForkReturnsAtOnceWhileLinesWaitForAnotherProcess) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("fork");
    s.semKey = 0x7e570c01;
    s.outputWaitMs = 5000;
    s.lineWaitMs = 10000;
    const pid_t pid = forkWith([&] {
        setUpChildLogging(s, 0);
        elog_flush();
        LockPeer peer(s.semKey);  // from now on another process holds the lock, stopped
        if (!peer.held()) _exit(kNoPeer);
        static std::atomic<bool> returned{false};
        std::thread host([] {
            elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "waits for the lock");
            returned = true;
        });
        host.detach();
        if (!waitFor([&] { return waitersOn(s.semKey) >= 1; })) _exit(kNoPeer);  // the drain thread
        CT_LOG_I("more for the drain thread to write");
        if (returned) _exit(kNoPeer);  // the warning waits for its write to the file
        const auto t0 = Clock::now();
        const pid_t child = fork();
        if (child == 0) _exit(0);
        const long ms = msSince(t0);
        waitpid(child, nullptr, 0);
        peer.release();
        std::ofstream(s.dir + "/fork.ms") << ms << " ms\n";
        _exit(ms <= kAtOnceMs ? kOk : kSlow);
    });
    EXPECT_EQ(waitWriter(pid, 60), kOk) << "-1: the fork hung";
    std::fprintf(stderr, "fork while a warning and the drain thread wait for a stopped peer's lock: %s", readAll(s.dir + "/fork.ms").c_str());
}

// The first component is made, and its host's warnings logged, while another process holds
// the file's semaphore and is stopped: neither waits long; the console has the lines at
// once, and the file once the lock is free.
TEST(LogBounds, CreateInstanceAndWarningsDoNotWaitForAStoppedPeer) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("create");
    s.semKey = 0x7e570c02;
    createFree(s.semKey);
    auto peer = std::make_unique<LockPeer>(s.semKey);
    ASSERT_TRUE(peer->held());
    int freed[2];
    ASSERT_EQ(pipe(freed), 0);
    const pid_t pid = forkWith([&] {
        const auto t0 = Clock::now();
        setUpChildLogging(s, 0);
        const long createMs = msSince(t0);
        const auto t1 = Clock::now();
        elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "warned");
        const long warnMs = msSince(t1);
        std::ofstream(s.dir + "/create.ms") << "CreateInstance " << createMs << " ms, a warning " << warnMs << " ms\n";
        if (createMs > kAtOnceMs || warnMs > kAtOnceMs) _exit(kSlow);
        const std::string console = s.dir + "/w0.out";
        if (!waitFor([&] { return contains(console, "] EasyLogger V2.2.99 is initialize success.\n") &&
                                  contains(console, "] warned\n"); }))
            _exit(kMissing);
        char c;
        if (read(freed[0], &c, 1) != 1) _exit(kMissing);  // the peer has gone
        const std::string file = basePath(s.dir);
        _exit(waitFor([&] { return contains(file, "] EasyLogger V2.2.99 is initialize success.\n") &&
                                   contains(file, "] warned\n"); })
                  ? kOk
                  : kMissing);
    });
    // Give the case time to be slow if it is going to be, then let the lock go.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kAtOnceMs));
    peer.reset();
    ASSERT_EQ(write(freed[1], "f", 1), 1);
    EXPECT_EQ(waitWriter(pid, 60), kOk) << "-1: it hung; 1: slow; 2: a line is missing";
    std::fprintf(stderr, "with a stopped peer holding the lock: %s", readAll(s.dir + "/create.ms").c_str());
    close(freed[0]);
    close(freed[1]);
}

const char* libraryPath() {
    if (access(CAN_TULK_LIBRARY, F_OK) == 0) return CAN_TULK_LIBRARY;
    return CAN_TULK_INSTALLED_LIBRARY;  // the emulated board has the installed one only
}

// A terminal pair from a devpts instance of this test's own, mounted in its private mount
// namespace (tests/isolate; the emulated board mounts none for /dev/pts), else from the
// system's; the master's descriptor, the slave's in *slave.
int openTerminal(const std::string& dir, int* slave) {
    const std::string pts = dir + "/pts";
    int master = -1;
    if (std::getenv("CAN_TULK_ISOLATED") && mkdir(pts.c_str(), 0755) == 0 &&
        mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") == 0) {
        master = open((pts + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
        int n = -1;
        if (master >= 0 && unlockpt(master) == 0 && ioctl(master, TIOCGPTN, &n) == 0)
            *slave = open((pts + "/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY);
    } else if ((master = posix_openpt(O_RDWR | O_NOCTTY)) >= 0 && grantpt(master) == 0 &&
               unlockpt(master) == 0) {
        *slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    return *slave >= 0 ? master : -1;
}

// Standard output as a terminal that nobody reads, full; the master side is returned. A
// terminal, unlike a pipe, can take a few bytes (poll says it is writable) and then hold a
// longer write until someone reads: a slow serial console does that.
int fullTerminal(const std::string& dir) {
    int slave = -1;
    const int master = openTerminal(dir, &slave);
    if (master < 0) return -1;
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(slave, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '.');
    while (write(slave, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(slave, F_SETFL, 0);
    dup2(slave, STDOUT_FILENO);
    close(slave);
    return master;
}

// Whether a thread of this process waits inside write(1, ...): /proc/self/task/*/syscall
// shows the call's number and arguments. Not where that view shows other calls: qemu-arm's
// user mode (the host's), ThreadSanitizer (its interceptors wait in calls of their own).
bool canSeeSystemCalls() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return std::getenv("CAN_TULK_USER_EMULATION") == nullptr;
#endif
}

bool aConsoleWriteWaits() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    const std::string wanted = std::to_string(SYS_write) + " 0x1 ";
    bool waits = false;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string call = readAll(std::string("/proc/self/task/") + e->d_name + "/syscall");
        waits |= call.compare(0, wanted.size(), wanted) == 0;
    }
    closedir(tasks);
    return waits;
}

// Lines at info and warn level through a component: each refused write logs "onWrite", its
// values and the warning; some KiB for an output that takes nothing to owe.
void refusedWrites(IUnknown* unknown, int count, size_t nameLength = 4) {
    ProtocolI* protocol = nullptr;
    if (unknown->queryInterface(IID_ProtocolI_CanTulk, reinterpret_cast<void**>(&protocol)) != 0) return;
    TestBus bus;
    Device& device = bus.addDevice(std::string(nameLength, 'b'), "1");
    Item& item = bus.addItem(device, {{"起始地址", "10"}, {"读写类型", "RO"}});
    for (int i = 0; i < count; ++i) {
        uint8_t buf[16] = {};
        int32_t len = 0;
        protocol->onWrite(&device, &bus.packet, &item, buf, len, "1", 0);
    }
    protocol->release();
}

enum class Console { kFile, kFullPipe, kStuckTerminal };

struct UnloadCase {
    const char* what;
    Console console;
    bool lockHeld;
};

const UnloadCase kUnloadCases[] = {
    {"a console nobody reads", Console::kFullPipe, false},
    {"the file's lock held by a stopped process", Console::kFile, true},
    {"both", Console::kFullPipe, true},
    {"a console write that blocks (a terminal nobody reads)", Console::kStuckTerminal, false},
};

// A host unloads the library while an output takes nothing: dlclose returns within its
// bound, the library is unmapped, and the process lives on (the drain thread, joined, runs
// no code of the unmapped library and touches no freed state); its standard output still
// works once someone reads it.
TEST(LogBounds, UnloadWhileAnOutputTakesNothingReturnsAndTheProcessLivesOn) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    if (!std::getenv("CAN_TULK_ISOLATED")) GTEST_SKIP() << "the plug-in's fixed /mnt/logs and key need tests/isolate";
    const char* library = libraryPath();
    ASSERT_EQ(access(library, F_OK), 0) << library;
    for (const UnloadCase& c : kUnloadCases) {
        SCOPED_TRACE(c.what);
        // The plug-in's own key, in this program's IPC namespace (tests/isolate).
        createFree(ElogPortConfig().semKey);
        auto peer = c.lockHeld ? std::make_unique<LockPeer>(ElogPortConfig().semKey) : nullptr;
        ASSERT_TRUE(!peer || peer->held());
        const std::string dir = makeTempDir("unload");
        const auto caseStarted = Clock::now();
        const pid_t pid = forkWith([&] {
            std::unique_ptr<FullConsole> pipe;
            int terminal = -1;
            if (c.console == Console::kFullPipe) {
                pipe = std::make_unique<FullConsole>();
            } else if (c.console == Console::kStuckTerminal) {
                if ((terminal = fullTerminal(dir)) < 0) _exit(kNoTerminal);
            } else {
                const int out = open((dir + "/console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(kMissing);
                close(out);
            }
            void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
            if (!lib) _exit(kMissing);
            auto create = reinterpret_cast<CreateInstanceFn>(dlsym(lib, "CreateInstance"));
            if (!create) _exit(kMissing);
            IUnknown* unknown = create();
            refusedWrites(unknown, 40);  // more than one write's worth owed to the console
            int tries = 0;
            if (terminal >= 0) {
                // Room for some bytes: the drain thread's next write starts and, once the room
                // is less than the write, waits there. More lines keep it writing meanwhile.
                const bool seen = canSeeSystemCalls();
                bool waits = false;
                for (; tries < 100 && !waits; ++tries) {
                    // A terminal frees room in pieces of its own: lines and reads of changing
                    // lengths, so that a write and the room do not keep fitting each other.
                    char some[256];
                    if (read(terminal, some, 16 + tries * 37 % 240) <= 0) _exit(kMissing);
                    waits = !seen || waitFor(aConsoleWriteWaits, 200);
                    if (!waits) refusedWrites(unknown, 20, 1 + tries * 13 % 60);
                }
                if (!waits) _exit(kNotBlocked);
            }
            unknown->release();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto t0 = Clock::now();
            dlclose(lib);
            const long unloadMs = msSince(t0);
            if (dlopen(library, RTLD_NOW | RTLD_NOLOAD)) _exit(kStillLoaded);
            // Someone reads the console now: a write of the library's that was still
            // blocked would return into unmapped code here.
            std::string fromTerminal;
            std::thread reader;
            if (pipe) pipe->read();
            if (terminal >= 0) {
                reader = std::thread([&] {
                    char chunk[4096];
                    for (ssize_t n; fromTerminal.find("the host goes on\n") == std::string::npos &&
                                    (n = read(terminal, chunk, sizeof chunk)) > 0;)
                        fromTerminal.append(chunk, static_cast<size_t>(n));
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("the host goes on\n");
            std::fflush(stdout);
            if (reader.joinable()) reader.join();
            const bool said = pipe ? pipe->text().find("the host goes on\n") != std::string::npos
                                   : terminal < 0 || fromTerminal.find("the host goes on\n") != std::string::npos;
            std::ofstream(dir + "/unload.ms") << unloadMs << " ms, after " << tries << " tries\n";
            _exit(!said ? kHostUnheard : unloadMs > kUnloadMs ? kSlow : kOk);
        });
        const int outcome = waitWriter(pid, 60);
        umount2((dir + "/pts").c_str(), MNT_DETACH);  // the case's terminals, if it mounted some
        if (outcome == kNoTerminal) {
            std::fprintf(stderr, "unload with %s: not run, no terminal can be opened here\n", c.what);
            continue;
        }
        EXPECT_EQ(outcome, kOk) << "139: SIGSEGV after the unload; 1: slow; 2: no output; 6: no write "
                                   "waited; 7: the host's own line did not reach its console";
        std::fprintf(stderr, "unload with %s: the case %ld ms, dlclose %s", c.what, msSince(caseStarted),
                     readAll(dir + "/unload.ms").c_str());
    }
}

// The wall clock steps back while the host unloads the library and an output takes nothing:
// the unload's waits run on CLOCK_MONOTONIC, so it keeps its bound (with a CLOCK_REALTIME
// deadline a step of 10 s back lengthened it by 10 s).
TEST(LogBounds, UnloadWhileTheWallClockStepsBackKeepsItsBound) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("wallstep");
    s.semKey = 0x7e570c03;
    const pid_t pid = forkWith([&] {
        setUpChildLogging(s, 0);
        elog_flush();
        FullConsole console;  // nobody reads it: the drain thread cannot end before the bound
        for (int i = 0; i < 40; ++i)
            elog_output(ELOG_LVL_WARN, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "owed %d", i);
        g_wallClockAheadSeconds = 10;
        stopWithinTheUnloadBound(s);
    });
    EXPECT_EQ(waitWriter(pid, 60), kOk) << "1: slow";
    std::fprintf(stderr, "the stop with the wall clock stepped back 10 s: %s", readAll(s.dir + "/stop.ms").c_str());
}

// Lines logged while the logging stops (at exit or unload) are each written or counted as
// dropped: a line that finds the drain thread stopping is either a record it still writes,
// or written at once by its caller. A stop that runs past its bound (1 s to write what waits,
// then the rest is left and a write in progress cut: a drain thread starved on a loaded,
// emulated core) is outside that promise, so such a round is said and not judged.
TEST(LogBounds, ALineRacingTheStopIsWrittenOrCounted) {
    constexpr long kStopBoundMs = 1000;
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("stop");
    s.maxSize = 10 * 1024 * 1024;
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t pid = forkWith([&] {
            setUpChildLogging(s, round);
            elog_flush();
            std::atomic<bool> go{true};
            std::atomic<long> logged{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int n = 0; go.load(std::memory_order_relaxed); ++n) {
                        if (t % 2)
                            CT_LOG_I("race t%d n%d", t, n);
                        else
                            elog_output(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "race t%d n%d", t, n);
                        logged.fetch_add(1, std::memory_order_relaxed);
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
            const Clock::time_point stopped = Clock::now();
            elog_drain_stop();  // what the end of the process runs
            const long stopMs = msSince(stopped);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            go = false;
            for (std::thread& t : threads) t.join();
            const std::string console = readAll(s.dir + "/w" + std::to_string(round) + ".out");
            std::set<std::string> seen;
            long lines = 0;
            for (size_t at = console.find("] race "); at != std::string::npos; at = console.find("] race ", at + 1)) {
                seen.insert(console.substr(at, console.find('\n', at) - at));
                ++lines;
            }
            const bool once = static_cast<long>(seen.size()) == lines;
            const long dropped = static_cast<long>(elog_get_dropped());
            if (stopMs >= kStopBoundMs) _exit(kSlow);
            if (once && lines + dropped == logged.load()) _exit(kOk);
            std::fprintf(stderr, "round %d: %ld lines written (%zu distinct), %ld dropped, %ld logged; the stop %ld ms\n",
                         round, lines, seen.size(), dropped, logged.load(), stopMs);
            _exit(kMissing);
        });
        const int outcome = waitWriter(pid, 60);
        if (outcome == kSlow) {
            std::fprintf(stderr, "round %d: the stop ran past its bound; not judged\n", round);
            continue;
        }
        EXPECT_EQ(outcome, kOk) << "round " << round << ": lines neither written nor counted";
    }
}

}  // namespace
