// The plug-in's fixed logging settings. Production uses the defaults below unchanged;
// white-box tests point them elsewhere before the first elog_init() of the process, so that
// no test touches /mnt/logs or the machine's semaphore key, and so that a test of a bound
// need not wait as long as production does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct ElogPortConfig {
    const char* filePath = "/mnt/logs/vomra_protocol_rombeska.out";
    size_t fileMaxSize = 10 * 1024 * 1024;  // 0xA00000: rotate once a file is larger
    int fileMaxRotate = 5;                  // ".0" (newest) to ".4" (oldest)
    int semKey = 0x19910612;                // System V semaphore shared by every writer
    // How long a caller's line waits for one output (the file's lock, a console that takes
    // nothing) and for all of them, before the drain thread takes over what is left.
    long outputWaitMs = 100;
    long lineWaitMs = 250;
    // How long another process may hold the file's lock before the console is told.
    long lockHeldNoticeMs = 5000;
    // The file's write(2), which a test replaces with one that stalls as storage can (a dying
    // flash card, a network file system); null: the plug-in's own (elog_port_write).
    ssize_t (*fileWrite)(int fd, const void* bytes, size_t n) = nullptr;
};

ElogPortConfig& elog_port_config();

// The environment variable that sets the level filter of the plug-in's lines, read once when
// logging is set up.
#define ELOG_PORT_LEVEL_VARIABLE "CAN_TULK_LOG_LEVEL"
// A value of it to its level: the names "assert", "error", "warn", "info", "debug" and
// "verbose", syslog's "err", "warning" and "notice" (warn), the numbers 0 to 5, in any case,
// with white space around; blank text gives the default, verbose (every line). False for any
// other text, and for null.
bool elog_port_parse_level(const char* text, uint8_t* level);
// The values elog_port_parse_level takes, for a notice of one it does not:
// "assert, error, err, warn, warning, notice, info, debug, verbose, 0 to 5".
const char* elog_port_level_words(void);
