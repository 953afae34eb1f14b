// CLOCK_MONOTONIC in nanoseconds, the count of the system clock source (elog_port_clock.h),
// which a caller reads for every info line where the processor offers no counter of its own (a
// Cortex-A8 or A9, qemu's user mode). This file alone is built with a 64-bit time_t: on
// 32-bit ARM the C library's clock_gettime then is its 64-bit call itself, not the wrapper
// that calls it and converts the result into the old 32-bit struct (some 30 instructions a
// line). Nothing of its time types leaves the file.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include <time.h>

#include <cstdint>

uint64_t elog_clock_monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint32_t>(now.tv_nsec);
}
