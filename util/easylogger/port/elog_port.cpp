// Port layer of the logging core: console and file output, the output mutex and the time,
// process and thread texts. Every text lives in a static buffer that the core reads under
// the output lock, so the buffers need no lock of their own.
#include "elog_port.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "elog_file.h"
#include "elog_port_config.h"

namespace {

pthread_mutex_t g_outputMutex = PTHREAD_MUTEX_INITIALIZER;

// "2024-05-06 07:08:09.123456": the date and time of a second, then its microseconds.
constexpr size_t kTimeSize = 26;
constexpr size_t kSecondSize = 19;  // up to and without the "."
char g_time[kTimeSize + 1];
char g_processText[10];  // "pid:%04d", cut to 9 characters
char g_threadText[10];   // "tid:%04ld", cut to 9 characters

// The second part changes once a second while lines come many times a second, so it is
// formatted once per second and only the microseconds are written per line.
time_t g_cachedSecond = 0;
bool g_cacheValid = false;
bool g_localTimeOk = false;
struct tm g_cachedTm;
size_t g_secondLen = 0;

void refreshSecond(time_t second) {
    g_cachedSecond = second;
    g_cacheValid = true;
    g_localTimeOk = localtime_r(&second, &g_cachedTm) != nullptr;
    if (!g_localTimeOk) return;
    const int n = std::snprintf(g_time, sizeof g_time, "%04d-%02d-%02d %02d:%02d:%02d",
                                g_cachedTm.tm_year + 1900, g_cachedTm.tm_mon + 1,
                                g_cachedTm.tm_mday, g_cachedTm.tm_hour, g_cachedTm.tm_min,
                                g_cachedTm.tm_sec);
    g_secondLen = n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

ElogPortConfig& elog_port_config() {
    static ElogPortConfig config;
    return config;
}

bool elog_port_parse_level(const char* text, uint8_t* level) {
    static const struct {
        const char* name;
        uint8_t level;
    } kNames[] = {{"error", ELOG_LVL_ERROR},
                  {"warn", ELOG_LVL_WARN},
                  {"info", ELOG_LVL_INFO},
                  {"debug", ELOG_LVL_DEBUG},
                  {"verbose", ELOG_LVL_VERBOSE}};
    if (!text) return false;
    for (const auto& name : kNames) {
        if (strcasecmp(text, name.name) == 0) {
            *level = name.level;
            return true;
        }
    }
    return false;
}

ElogErrCode elog_port_init(void) {
    pthread_mutex_init(&g_outputMutex, nullptr);
    elog_file_init();
    return ELOG_NO_ERR;
}

// The console gets what printf("%.*s") would print (the text up to a NUL byte, if any),
// written without printf's parsing: standard output is unbuffered, so this is one write.
void elog_port_output(const char* log, size_t size) {
    std::fwrite(log, 1, strnlen(log, size), stdout);
    elog_file_write(log, size);
}

void elog_port_output_lock(void) { pthread_mutex_lock(&g_outputMutex); }

void elog_port_output_unlock(void) { pthread_mutex_unlock(&g_outputMutex); }

const char* elog_port_get_time(void) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (!g_cacheValid || now.tv_sec != g_cachedSecond) refreshSecond(now.tv_sec);
    if (!g_localTimeOk) {
        g_time[0] = '\0';
        return g_time;
    }
    long micros = static_cast<long>(now.tv_usec);
    if (g_secondLen == kSecondSize && micros >= 0 && micros <= 999999) {
        char* p = g_time + kSecondSize;
        p[0] = '.';
        for (int i = 6; i >= 1; --i) {
            p[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        p[7] = '\0';
        return g_time;
    }
    // A year outside 0..9999 (or the like) makes the second part longer: format the text
    // whole and cut it to 26 characters, as a single formatting call into the buffer would.
    char whole[96];
    std::snprintf(whole, sizeof whole, "%04d-%02d-%02d %02d:%02d:%02d.%06ld",
                  g_cachedTm.tm_year + 1900, g_cachedTm.tm_mon + 1, g_cachedTm.tm_mday,
                  g_cachedTm.tm_hour, g_cachedTm.tm_min, g_cachedTm.tm_sec,
                  static_cast<long>(now.tv_usec));
    const size_t n = std::strlen(whole) < kTimeSize ? std::strlen(whole) : kTimeSize;
    std::memcpy(g_time, whole, n);
    g_time[n] = '\0';
    g_cacheValid = false;  // g_time no longer holds the second part alone
    return g_time;
}

const char* elog_port_get_p_info(void) {
    std::snprintf(g_processText, sizeof g_processText, "pid:%04d", static_cast<int>(getpid()));
    return g_processText;
}

const char* elog_port_get_t_info(void) {
    std::snprintf(g_threadText, sizeof g_threadText, "tid:%04ld",
                  static_cast<long>(pthread_self()));
    return g_threadText;
}
