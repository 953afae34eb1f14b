// The logging facility over a process's life: lines still waiting are written at a normal
// end (exit), a child forked after the set-up gets a drain thread of its own and leaves the
// lines it inherited to its parent, and without a drain thread every line is written at once.
// Each case runs in forked processes of its own, set up as the first component does.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "LogLoad.h"
#include "service/impl/Log.h"
#include "util/easylogger/plugins/file/elog_file.h"

namespace {

using namespace logload;

// Lines in a text that end with `message` after their header.
int countMessage(const std::string& text, const std::string& message) {
    int n = 0;
    for (size_t at = text.find("] " + message + "\n"); at != std::string::npos;
         at = text.find("] " + message + "\n", at + 1))
        ++n;
    return n;
}

// Whether a thread waits for the semaphore, within ten seconds.
bool drainWaitsForTheLock(int key) {
    const int id = semget(key, 1, 0);
    for (int i = 0; id != -1 && i < 10000; ++i) {
        if (semctl(id, 0, GETNCNT) > 0) return true;
        usleep(1000);
    }
    return false;
}

// exit() with lines still in the buffer: all of them reach the console and the file.
TEST(LogLifecycle, ExitWritesWhatWaits) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("exit");
    s.maxSize = 10 * 1024 * 1024;
    constexpr int kLines = 300;
    const pid_t pid = forkWith([&] {
        setUpChildLogging(s, 0);
        for (int i = 0; i < kLines; ++i) CT_LOG_I("waiting line %d of %s", i, "the child");
        std::exit(0);  // no flush: the end of the process writes them
    });
    ASSERT_EQ(waitWriter(pid, 60), 0);
    const std::string console = readAll(s.dir + "/w0.out");
    const std::string file = readAll(basePath(s.dir));
    for (int i = 0; i < kLines; i += 37) {
        const std::string m = "waiting line " + std::to_string(i) + " of the child";
        EXPECT_EQ(countMessage(console, m), 1) << m;
        EXPECT_EQ(countMessage(file, m), 1) << m;
    }
    EXPECT_EQ(countMessage(console, "waiting line 299 of the child"), 1);
}

// The drain thread cannot be started (no room for its stack): every line is written by its
// caller at once, deferred ones included, before anything is flushed.
TEST(LogLifecycle, WithoutADrainThreadInfoLinesAreWrittenAtOnce) {
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("nodrain");
    const pid_t pid = forkWith([&] {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, SIZE_MAX & ~size_t{0xFFFFF});  // no mmap can give it
        if (pthread_setattr_default_np(&huge) != 0) _exit(95);
        setUpChildLogging(s, 0);
        CT_LOG_I("deferred %d", 1);
        elog_output(ELOG_LVL_INFO, CAN_TULK_LOG_TAG, __FILE__, __func__, __LINE__, "direct %d", 2);
        const std::string console = readAll(s.dir + "/w0.out");
        const bool atOnce = countMessage(console, "deferred 1") == 1 &&
                            countMessage(console, "direct 2") == 1 &&
                            console.find("EasyLogger V2.2.99 is initialize success.") != std::string::npos;
        _exit(atOnce ? 0 : 1);
    });
    EXPECT_EQ(waitWriter(pid, 60), 0) << readAll(s.dir + "/w0.out");
}

// A child forked while its parent's lines wait gets a drain thread of its own for its lines;
// the parent's lines are written once, by the parent.
TEST(LogLifecycle, AForkedChildHasADrainThreadAndLeavesInheritedLinesToItsParent) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a multithreaded fork";
#endif
    // qemu-arm (user mode) aborts when such a child starts a thread; the emulated board runs it.
    if (std::getenv("CAN_TULK_USER_EMULATION")) GTEST_SKIP() << "qemu-arm user mode";
    ASSERT_FALSE(ProtocolImpl::hasInit) << "needs a process that has not set logging up";
    Settings s;
    s.dir = makeTempDir("forked");
    s.maxSize = 10 * 1024 * 1024;
    const pid_t parent = forkWith([&] {
        setUpChildLogging(s, 0);
        elog_flush();
        // The drain thread takes the first line and waits for the file lock; the next lines
        // wait in the buffer when the child is forked. The fork must not wait for that lock
        // (this thread holds it: that would never end).
        elog_file_port_lock();
        CT_LOG_I("parent held");
        if (!drainWaitsForTheLock(s.semKey)) _exit(96);
        for (int i = 0; i < 5; ++i) CT_LOG_I("parent waiting %d", i);
        CT_LOG_I("parent %s: %s", "waiting", "text");
        const pid_t child = forkWith([&] {
            // a line of texts first: stored the general way, which starts the child's drain
            CT_LOG_I("child %s", "text");
            CT_LOG_I("child line");
            CT_LOG_I("child %s: %s", "key", "value");
            std::exit(0);
        });
        elog_file_port_unlock();
        const int childStatus = waitWriter(child, 30);
        elog_flush();
        _exit(childStatus);
    });
    ASSERT_EQ(waitWriter(parent, 60), 0);
    const std::string file = readAll(basePath(s.dir));
    EXPECT_EQ(countMessage(file, "parent held"), 1) << file;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(countMessage(file, "parent waiting " + std::to_string(i)), 1) << file;
    EXPECT_EQ(countMessage(file, "parent waiting: text"), 1) << file;
    for (const char* line : {"child text", "child line", "child key: value"})
        EXPECT_EQ(countMessage(file, line), 1) << line << "\n" << file;
}

}  // namespace
