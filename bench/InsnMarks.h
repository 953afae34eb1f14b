// Marks around the calls whose instructions are counted under qemu-arm (the plug-in
// bench/qemu/insn_count.cpp counts the marking thread's instructions between them): a
// getppid system call with the mark in its first two argument registers, which getppid
// ignores. Under callgrind or natively they are two cheap system calls outside the counted
// functions.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace insnmarks {

constexpr uint32_t kStart = 0x1c5a0001;
constexpr uint32_t kStop = 0x1c5a0000;

inline void start() { syscall(SYS_getppid, kStart, ~kStart); }
inline void stop() { syscall(SYS_getppid, kStop, ~kStop); }

}  // namespace insnmarks
