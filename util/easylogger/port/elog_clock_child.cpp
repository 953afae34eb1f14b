// A read tried in a short-lived child process, whose fault ends only the child (elog_clock.h).
#include "elog_clock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The child of elog_clock_readable_in_child makes only raw system calls: it is a copy of one
// thread of a host whose other threads may hold any lock, so not even the C library's
// wrappers (which sanitizers intercept) are safe there.
constexpr int kChildReadable = 0x5A;
constexpr int kChildUnreadable = 0x5B;
constexpr int kChildFaulted = 0x5C;
constexpr unsigned long kSaRestorer = 0x04000000;  // the kernel's flag, on x86 and ARM alike

// The kernel's own layout for rt_sigaction: handler, flags, restorer, then a 64-bit mask.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask[64 / (8 * sizeof(unsigned long))];
};

[[noreturn]] void childExit(int code) {
    for (;;) syscall(SYS_exit_group, code);
}

void childFaulted(int) { childExit(kChildFaulted); }
void neverCalled() {}

// The child's fault signals go to its own handler, which ends it: the host's handlers are
// not run, and no core is dumped.
void childCatchFaults() {
    static const int kFaults[] = {SIGILL, SIGSEGV, SIGBUS};
    KernelSigaction action = {};
    action.handler = childFaulted;
    // The handler never returns, but x86-64 delivers a signal only with a restorer.
    action.flags = kSaRestorer;
    action.restorer = neverCalled;
    unsigned long unblock[sizeof action.mask / sizeof action.mask[0]] = {};
    for (const int signal : kFaults) {
        syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
        unblock[(signal - 1) / (8 * sizeof(unsigned long))] |=
            1ul << ((signal - 1) % (8 * sizeof(unsigned long)));
    }
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, unblock, nullptr, sizeof unblock);
}

}  // namespace

bool elog_clock_readable_in_child(bool (*read)(void)) {
    // A raw clone, not fork(): the host's fork handlers (ours among them) would take locks
    // that another of its threads may hold. Its exit signal is none, so the host gets no
    // SIGCHLD and a reaper of the host's (waitpid(-1) without __WALL) cannot take the
    // child's status. The child is a copy of this thread alone and shares no memory.
    // qemu's user mode refuses any exit signal but SIGCHLD: there the child is an ordinary one.
    // Every signal is blocked across the clone, so the child starts with all of them blocked:
    // the host's handlers, copied into it, never run there (a terminal's SIGINT to the process
    // group, a timer's signal), and the child unblocks only the faults it catches itself. The
    // calling thread gets its mask back at once; a signal meanwhile waits that long.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
    if (pid < 0 && errno == EINVAL) pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
    if (pid == 0) {
        childCatchFaults();
        childExit(read() ? kChildReadable : kChildUnreadable);
    }
    const int cloneErrno = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = cloneErrno;
    if (pid < 0) return false;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(static_cast<pid_t>(pid), &status, __WALL)) < 0 && errno == EINTR) {
    }
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == kChildReadable;
}
