// The signals a write can raise, kept from the host: SIGPIPE (a console whose reader has gone)
// and SIGXFSZ (a file that reaches the process's size limit). Their default ends the host, and
// a plug-in changes no disposition of its host's, so the logging blocks them where it writes:
// its own thread blocks every signal for good, and a write blocks the two for the call and
// takes back what the write raised, unless one was pending already. The write then fails with
// EPIPE or EFBIG, which the sinks take as an output that takes no lines, or as a full disk.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

// write(2), with the signals it raises kept from the host.
ssize_t elog_port_write(int fd, const void* bytes, size_t n);

// Blocks every signal in the calling thread, its mask before in *saved: a thread created
// meanwhile starts with all of them blocked, so that no handler of the host's runs on it and
// no signal meant for the host's threads is taken there.
void elog_port_block_signals(sigset_t* saved);
void elog_port_restore_signals(const sigset_t* saved);
