// The signals a write raises, kept from the host (elog_port_signals.h).
#include "util/easylogger/inc/elog_port_signals.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The signal a failed write raised along with its error.
int signalOf(int err) {
    if (err == EPIPE) return SIGPIPE;
    if (err == EFBIG) return SIGXFSZ;
    return 0;
}

}  // namespace

ssize_t elog_port_write(int fd, const void* bytes, size_t n) {
    sigset_t both, mask, pendingBefore;
    sigemptyset(&both);
    sigaddset(&both, SIGPIPE);
    sigaddset(&both, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &both, &mask);
    sigpending(&pendingBefore);
    const ssize_t w = write(fd, bytes, n);
    const int err = errno;
    const int raised = w < 0 ? signalOf(err) : 0;
    // A signal of that kind pending before is the host's: ours merged into it, and it stays.
    if (raised && !sigismember(&pendingBefore, raised)) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, raised);
        const struct timespec none = {0, 0};
        while (sigtimedwait(&one, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = err;
    return w;
}

void elog_port_block_signals(sigset_t* saved) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, saved);
}

void elog_port_restore_signals(const sigset_t* saved) { pthread_sigmask(SIG_SETMASK, saved, nullptr); }
