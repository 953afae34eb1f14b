// What the plug-in's logging does to the host process around it: it kills it with no signal
// its writes raise (a console whose reader has gone, a file-size limit), waits on no file
// write (whatever lies at the log path), and leaves the host's dispositions, signal masks and
// descriptors 0 to 2 as they were. Each case is a host process of its own (HostProcess.h).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"

namespace {

using host::count;
using host::kLogPath;
using host::kRefusedWarning;
using host::Plugin;
using host::runHost;
using host::SignalState;

// Exit statuses of a host: what went wrong.
enum Outcome {
    kOk = 0,
    kNotLoaded = 2,
    kSlow = 3,
    kSignalChanged = 4,
    kHandlerRan = 5,
    kDescriptorChanged = 6,
    kNoFile = 7,
    kInherited = 8,
    kSetUp = 9,
};
const char* const kOutcomes =
    "2: not loaded; 3: a call waited; 4: the host's disposition, mask or pending signals changed; "
    "5: the host's handler ran; 6: descriptors 0-2 changed; 7: no log file; 8: an exec'd child "
    "would hold the log file; 9: the case's set-up failed; 141: SIGPIPE; 153: SIGXFSZ; -1: hung";

// Generous for a loaded machine: the logging's own bounds are 250 ms a call, 1.2 s an unload.
constexpr long kCallMs = 1000;
constexpr long kUnloadMs = 3000;

class Surroundings : public testing::Test {
protected:
    void SetUp() override {
        if (!host::isolated()) GTEST_SKIP() << "needs the private /mnt and IPC space of tests/isolate";
        host::clearLogs();
    }
};

// Lines of a text, each with its "\n"; a piece without one at the end is kept as it is.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

const std::regex kLineForm(R"([EWI]/(can_tulk|elog    ) \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] [^\n]*\n)");

std::atomic<int> g_handlerRuns{0};
void countingHandler(int) { g_handlerRuns.fetch_add(1); }

// --- A console whose reader has gone -------------------------------------------------------

enum class Disposition { kDefault, kHandler, kIgnored, kBlockedAndPending };

struct PipeCase {
    const char* what;
    Disposition disposition;
};

const PipeCase kPipeCases[] = {
    {"SIGPIPE at its default", Disposition::kDefault},
    {"a handler of the host's", Disposition::kHandler},
    {"ignored", Disposition::kIgnored},
    {"blocked by the host, one pending already", Disposition::kBlockedAndPending},
};

void takeDisposition(int signal, Disposition d) {
    struct sigaction action = {};
    action.sa_handler = d == Disposition::kHandler ? countingHandler : d == Disposition::kIgnored ? SIG_IGN : SIG_DFL;
    sigaction(signal, &action, nullptr);
    if (d == Disposition::kBlockedAndPending) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        raise(signal);
    }
}

// Standard output is a pipe whose reader has gone (a log collector restarted): the host's
// warnings and the drain thread's lines get EPIPE, the console takes nothing, and the host
// lives on, with its disposition of SIGPIPE, its mask and its pending signals as they were; a
// handler of its own never runs for the plug-in's writes. The file gets every line.
TEST_F(Surroundings, AConsoleWithoutReaderNeverSignalsTheHost) {
    constexpr int kWrites = 20;
    for (const PipeCase& c : kPipeCases) {
        SCOPED_TRACE(c.what);
        host::clearLogs();
        const int outcome = runHost([&] {
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return kSetUp;
            close(fds[0]);  // the reader has gone
            close(fds[1]);
            takeDisposition(SIGPIPE, c.disposition);
            const SignalState before = SignalState::of(SIGPIPE);
            Plugin plugin;
            if (!plugin.load()) return kNotLoaded;
            const long longest = plugin.refusedWrites(kWrites);
            const bool sameWhileLoaded = SignalState::of(SIGPIPE) == before;
            const long unloadMs = plugin.unload();
            if (!sameWhileLoaded || !(SignalState::of(SIGPIPE) == before)) return kSignalChanged;
            if (g_handlerRuns.load() != 0) return kHandlerRan;
            return longest > kCallMs || unloadMs < 0 || unloadMs > kUnloadMs ? kSlow : kOk;
        });
        EXPECT_EQ(outcome, kOk) << kOutcomes;
        const std::string file = host::readAll(kLogPath);
        EXPECT_EQ(count(file, kRefusedWarning), kWrites) << file;
        EXPECT_EQ(count(file, host::kBanner), 1) << file;
    }
}

// --- A file-size limit ---------------------------------------------------------------------

struct LimitCase {
    const char* what;
    Disposition disposition;
    bool raisedAgain;  // the limit goes before the unload (else it stays)
};

const LimitCase kLimitCases[] = {
    {"SIGXFSZ at its default, the limit raised again", Disposition::kDefault, true},
    {"SIGXFSZ ignored, the limit kept to the unload", Disposition::kIgnored, false},
    {"a handler of the host's, the limit raised again", Disposition::kHandler, true},
};

const std::regex kTooLarge(R"(W/elog     \[.{26}\] (\d+) log lines not written to the file: File too large\n)");

// The number the notices of a text say, and how many there are.
long said(const std::vector<std::string>& lines, int* notices) {
    long n = 0;
    *notices = 0;
    std::smatch m;
    for (const std::string& line : lines)
        if (std::regex_match(line, m, kTooLarge)) n += std::stol(m[1]), ++*notices;
    return n;
}

// The host runs under a file-size limit (a service's LimitFSIZE=, ulimit -f) that the log
// file reaches: the host lives on (SIGXFSZ ended it), no line in the file is cut, and the
// lines the file missed are counted exactly and said: on both outputs once the file takes
// lines again, on the console at the unload when it never does.
TEST_F(Surroundings, AFileSizeLimitNeverSignalsTheHostAndItsLossesAreSaid) {
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.what);
        host::clearLogs();
        int console[2];
        ASSERT_EQ(pipe(console), 0);  // not a file: the limit is for the log file
        std::string out;
        const int outcome = runHost(
            [&] {
                if (dup2(console[1], STDOUT_FILENO) < 0) return kSetUp;
                close(console[0]);
                close(console[1]);
                takeDisposition(SIGXFSZ, c.disposition);
                const SignalState before = SignalState::of(SIGXFSZ);
                Plugin plugin;
                if (!plugin.load()) return kNotLoaded;
                plugin.refusedWrites(1);
                struct stat st;
                for (int i = 0; i < 5000 && (stat(kLogPath, &st) != 0 || st.st_size == 0); ++i) usleep(1000);
                if (stat(kLogPath, &st) != 0) return kNoFile;
                struct rlimit was;
                getrlimit(RLIMIT_FSIZE, &was);
                struct rlimit low = was;
                low.rlim_cur = static_cast<rlim_t>(st.st_size) + 1000;  // a few lines more
                if (setrlimit(RLIMIT_FSIZE, &low) != 0) return kSetUp;
                const long longest = plugin.refusedWrites(40);
                usleep(100 * 1000);  // the drain thread meets the limit too
                if (c.raisedAgain) {
                    setrlimit(RLIMIT_FSIZE, &was);
                    plugin.refusedWrites(2);
                    usleep(100 * 1000);
                }
                const long unloadMs = plugin.unload();
                if (!(SignalState::of(SIGXFSZ) == before)) return kSignalChanged;
                if (g_handlerRuns.load() != 0) return kHandlerRan;
                return longest > kCallMs || unloadMs < 0 || unloadMs > kUnloadMs ? kSlow : kOk;
            },
            60,
            [&](pid_t) {
                close(console[1]);
                out = host::readUntilClosed(console[0], 60);
                close(console[0]);
            });
        EXPECT_EQ(outcome, kOk) << kOutcomes;
        const std::string file = host::readAll(kLogPath);
        const std::vector<std::string> fileLines = linesOf(file), consoleLines = linesOf(out);
        for (const std::string& line : fileLines) EXPECT_TRUE(std::regex_match(line, kLineForm)) << "cut: " << line;
        int consoleNotices = 0, fileNotices = 0;
        const long onConsole = said(consoleLines, &consoleNotices), inFile = said(fileLines, &fileNotices);
        EXPECT_GE(consoleNotices, 1) << out;  // a short line may fit below the limit now and then
        // Every line the console got is in the file or counted; the notice itself is in the
        // file too once the file takes lines again.
        const long missing = static_cast<long>(consoleLines.size()) - static_cast<long>(fileLines.size());
        EXPECT_GT(onConsole, 0);
        EXPECT_EQ(onConsole, c.raisedAgain ? missing : missing - 1) << out;
        if (c.raisedAgain) {
            EXPECT_EQ(fileNotices, consoleNotices) << file;
            EXPECT_EQ(inFile, onConsole) << "the file's own notices";
        }
    }
}

// --- What lies at the log path -------------------------------------------------------------

// A FIFO at the log path that a process holds open and never reads (storage that stalls, as
// a test can make it): it is refused, as is anything that is not a regular file, with the
// notice for a file that cannot be opened; no call of the host waits, a fork from another
// thread does not either, and nothing is written into the FIFO.
TEST_F(Surroundings, AFifoAtTheLogPathHoldsNoCallAndIsRefused) {
    ASSERT_EQ(mkfifo(kLogPath, 0644), 0);
    const int holder = open(kLogPath, O_RDWR | O_NONBLOCK);  // held open, never read
    ASSERT_GE(holder, 0);
    char consolePath[] = "/tmp/can_tulk_fifo_console_XXXXXX";
    const int console = mkstemp(consolePath);
    ASSERT_GE(console, 0);
    unlink(consolePath);
    long forkMs = -1;
    int timing[2];
    ASSERT_EQ(pipe(timing), 0);
    const int outcome = runHost([&] {
        if (dup2(console, STDOUT_FILENO) < 0) return kSetUp;
        const auto t0 = std::chrono::steady_clock::now();
        Plugin plugin;
        if (!plugin.load()) return kNotLoaded;
        const long createMs = host::msSince(t0);
        std::atomic<bool> forked{false};
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto f0 = std::chrono::steady_clock::now();
            const pid_t child = fork();
            if (child == 0) _exit(0);
            const long ms = host::msSince(f0);
            waitpid(child, nullptr, 0);
            if (write(timing[1], &ms, sizeof ms) != sizeof ms) {
            }
            forked = true;
        });
        const long longest = plugin.refusedWrites(400);  // well above what a pipe holds
        other.join();
        const long unloadMs = plugin.unload();
        return createMs > kCallMs || longest > kCallMs || unloadMs < 0 || unloadMs > kUnloadMs ? kSlow : kOk;
    });
    EXPECT_EQ(outcome, kOk) << kOutcomes;
    close(timing[1]);
    const std::string forkTime = host::readUntilClosed(timing[0], 1);
    if (forkTime.size() == sizeof forkMs) {
        std::memcpy(&forkMs, forkTime.data(), sizeof forkMs);
        EXPECT_LE(forkMs, kCallMs);
        std::fprintf(stderr, "a fork from another thread while the host logs: %ld ms\n", forkMs);
    }
    char c;
    EXPECT_EQ(read(holder, &c, 1), -1) << "the plug-in wrote into the FIFO";
    const std::string text = host::readAll("/proc/self/fd/" + std::to_string(console));
    EXPECT_EQ(count(text, std::string("cannot open the log file ") + kLogPath + ": Not a regular file\n"), 1) << text;
    EXPECT_EQ(count(text, kRefusedWarning), 400);
    for (int fd : {holder, console, timing[0]}) close(fd);
}

// A child the host executes does not hold the log file open (a log rotator waiting for its
// writers to close it, a mount that cannot be unmounted).
TEST_F(Surroundings, AnExecutedChildDoesNotHoldTheLogFile) {
    const int outcome = runHost([] {
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet < 0 || dup2(quiet, STDOUT_FILENO) < 0) return kSetUp;
        Plugin plugin;
        if (!plugin.load()) return kNotLoaded;
        plugin.refusedWrites(1);
        const std::vector<int> fds = host::descriptorsOn(kLogPath);
        if (fds.empty()) return kNoFile;
        for (int fd : fds)
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) return kInherited;
        plugin.unload();
        return kOk;
    });
    EXPECT_EQ(outcome, kOk) << kOutcomes;
}

// --- Descriptors 0 to 2 --------------------------------------------------------------------

struct ClosedCase {
    const char* what;
    std::vector<int> closed;
};

const ClosedCase kClosedCases[] = {
    {"standard output closed", {STDOUT_FILENO}},
    {"0, 1 and 2 closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
};

// A daemon that closed its standard descriptors before loading its plug-ins: the log file
// never takes one of them (it took descriptor 1, and every line went into it twice, once as
// the console), the console that is not open takes no lines, and 0 to 2 stay closed.
TEST_F(Surroundings, ClosedStandardDescriptorsStayClosedAndTheFileGetsEachLineOnce) {
    constexpr int kWrites = 11;
    for (const ClosedCase& c : kClosedCases) {
        SCOPED_TRACE(c.what);
        host::clearLogs();
        const int outcome = runHost([&] {
            for (int fd : c.closed) close(fd);
            auto stillClosed = [&] {
                for (int fd : c.closed)
                    if (fcntl(fd, F_GETFD) != -1) return false;
                return true;
            };
            Plugin plugin;
            if (!plugin.load()) return kNotLoaded;
            const long longest = plugin.refusedWrites(kWrites);
            usleep(50 * 1000);  // the drain thread has written the info lines
            const std::vector<int> fds = host::descriptorsOn(kLogPath);
            bool low = fds.empty();
            for (int fd : fds) low |= fd <= STDERR_FILENO;
            const bool closedWhileLoaded = stillClosed();
            const long unloadMs = plugin.unload();
            if (!closedWhileLoaded || !stillClosed() || low) return kDescriptorChanged;
            return longest > kCallMs || unloadMs < 0 || unloadMs > kUnloadMs ? kSlow : kOk;
        });
        EXPECT_EQ(outcome, kOk) << kOutcomes;
        const std::string file = host::readAll(kLogPath);
        EXPECT_EQ(count(file, kRefusedWarning), kWrites) << file;
        EXPECT_EQ(count(file, "] onWrite\n"), kWrites) << file;
        EXPECT_EQ(count(file, host::kBanner), 1) << file;
    }
}

}  // namespace
