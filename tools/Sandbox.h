// A private world for the plug-in on a developer's PC, without root and without changing the
// plug-in's fixed paths or semaphore key:
//
//   user namespace   the caller becomes root inside, so it may mount
//   mount namespace  tmpfs over /sys/class with gpio/gpio436/value (an empty file, or the
//                    value file the caller names bound over it, so that the pulses reach a
//                    real line), and tmpfs over /mnt with /mnt/logs; nothing leaks to the
//                    machine's mounts
//   IPC namespace    the log file semaphore (key 0x19910612) is a private one
//
// It must be entered while the process still has a single thread (before the plug-in is
// loaded: its logging starts a thread), because the kernel refuses a new user namespace to
// a threaded process.
#pragma once

#include <string>

namespace tools {

// False with a message that says what failed and what to do. `gpioValue` empty: a private
// GPIO value file; else that file, opened before /sys/class is covered.
bool enterSandbox(const std::string& gpioValue, std::string& error);

}  // namespace tools
