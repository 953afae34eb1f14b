// Placeholder core until the full facility lands: assembles the info/warn/error line form
// and writes it synchronously to standard output.
#include "elog.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "elog_port_config.h"

namespace {
bool g_started = false;
size_t g_fmt[ELOG_LVL_TOTAL_NUM] = {};
const char* const kLevelText[] = {"A/", "E/", "W/", "I/", "D/", "V/"};
}  // namespace

ElogPortConfig& elog_port_config() {
    static ElogPortConfig config;
    return config;
}

ElogErrCode elog_init(void) { return ELOG_NO_ERR; }
void elog_start(void) {
    g_started = true;
    elog_output(ELOG_LVL_INFO, "elog", __FILE__, __func__, __LINE__, "EasyLogger V%s is initialize success.",
                ELOG_SW_VERSION);
}
void elog_set_fmt(uint8_t level, size_t set) { g_fmt[level] = set; }
void elog_flush(void) {}

void elog_output(uint8_t level, const char* tag, const char*, const char*, const long,
                 const char* format, ...) {
    if (!g_started || level >= ELOG_LVL_TOTAL_NUM) return;
    char line[ELOG_LINE_BUF_SIZE + 64];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    int n = std::snprintf(line, sizeof line, "%s%-8s [%04d-%02d-%02d %02d:%02d:%02d.%06ld] ",
                          kLevelText[level], tag, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(line + n, ELOG_LINE_BUF_SIZE - n, format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    if (len > ELOG_LINE_BUF_SIZE - 1) len = ELOG_LINE_BUF_SIZE - 1;
    line[len++] = '\n';
    std::fwrite(line, 1, len, stdout);
}
