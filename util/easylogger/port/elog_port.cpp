// Port layer of the logging core: the plug-in's sinks (console, then file) and their fixed
// settings, the output mutex and the time, process and thread texts. The texts of the
// calling thread live in static buffers that the core reads under the output lock; the
// drain thread has caches of its own.
#include "util/easylogger/inc/elog_port.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "elog_clock.h"
#include "elog_console.h"
#include "elog_port_config.h"
#include "util/easylogger/inc/elog_digits.h"
#include "util/easylogger/plugins/file/elog_file.h"

namespace {

pthread_mutex_t g_outputMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kTimeSize = 26;
constexpr size_t kSecondSize = 19;  // up to and without the "."
constexpr size_t kInfoSize = 9;     // "pid:%04d" and "tid:%04ld" are cut to 9 characters

// Guarded by the output lock: the texts of lines made by their calling thread.
ElogTimeCache g_callerTime;
char g_processText[kInfoSize + 1];
char g_threadText[kInfoSize + 1];

void refreshSecond(int64_t second, ElogTimeCache* c) {
    c->second = second;
    c->valid = true;
    const time_t t = static_cast<time_t>(second);
    c->localOk = localtime_r(&t, &c->local) != nullptr;
    if (!c->localOk) return;
    const int n = std::snprintf(c->text, sizeof c->text, "%04d-%02d-%02d %02d:%02d:%02d",
                                c->local.tm_year + 1900, c->local.tm_mon + 1, c->local.tm_mday,
                                c->local.tm_hour, c->local.tm_min, c->local.tm_sec);
    c->secondLen = n > 0 ? static_cast<size_t>(n) : 0;
}

void cutInfo(const char* format, long value, char* out) {
    char whole[32];
    std::snprintf(whole, sizeof whole, format, value);
    std::memcpy(out, whole, kInfoSize);
    out[kInfoSize] = '\0';
}

}  // namespace

ElogPortConfig& elog_port_config() {
    static ElogPortConfig config;
    return config;
}

namespace {

// The words of CAN_TULK_LOG_LEVEL: the levels' own names, and syslog's (journald's) spellings
// of error and warning. syslog's notice sits between warning and info; the plug-in logs
// nothing at it, and who asks for notice wants the warnings without the info lines of every
// poll, so it is warn.
const struct {
    const char* word;
    uint8_t level;
} kLevelWords[] = {
    {"assert", ELOG_LVL_ASSERT}, {"error", ELOG_LVL_ERROR},  {"err", ELOG_LVL_ERROR},
    {"warn", ELOG_LVL_WARN},     {"warning", ELOG_LVL_WARN}, {"notice", ELOG_LVL_WARN},
    {"info", ELOG_LVL_INFO},     {"debug", ELOG_LVL_DEBUG},  {"verbose", ELOG_LVL_VERBOSE},
};

// ASCII only: the host's locale must not change what a word means (a Turkish one has no
// lower-case I for "INFO").
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameWord(const char* text, size_t n, const char* word) {
    for (size_t i = 0; i < n; ++i)
        if (word[i] == '\0' || lowerAscii(text[i]) != word[i]) return false;
    return word[n] == '\0';
}

}  // namespace

bool elog_port_parse_level(const char* text, uint8_t* level) {
    if (!text) return false;
    // White space around the word, as a unit file, a shell's quotes or a CR-LF environment
    // file leave it, is not part of it.
    while (isBlank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && isBlank(text[n - 1])) --n;
    if (n == 0) {
        *level = ELOG_LVL_VERBOSE;
        return true;
    }
    if (n == 1 && text[0] >= '0' && text[0] <= '0' + ELOG_LVL_VERBOSE) {
        *level = static_cast<uint8_t>(text[0] - '0');
        return true;
    }
    for (const auto& w : kLevelWords) {
        if (sameWord(text, n, w.word)) {
            *level = w.level;
            return true;
        }
    }
    return false;
}

const char* elog_port_level_words(void) {
    static const struct Words {
        char text[160] = "";
        Words() {
            size_t at = 0;
            for (const auto& w : kLevelWords)
                at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, "%s, ", w.word));
            std::snprintf(text + at, sizeof text - at, "%d to %d", ELOG_LVL_ASSERT, ELOG_LVL_VERBOSE);
        }
    } kWords;
    return kWords.text;
}

ElogErrCode elog_port_init(void) {
    pthread_mutex_init(&g_outputMutex, nullptr);
    // Before the drain thread, which converts the counts of the source chosen here.
    elog_clock_setup();
    const ElogPortConfig& config = elog_port_config();
    elog_file_init(ElogFileSettings{config.filePath, config.fileMaxSize, config.fileMaxRotate,
                                    config.semKey, config.outputWaitMs, config.lockHeldNoticeMs,
                                    config.fileWrite});
    return ELOG_NO_ERR;
}

// Every line goes to standard output first, then to the file.
const ElogSinkList& elog_port_sinks(void) {
    static const ElogSink* const kSinks[] = {&elog_console_sink, &elog_file_sink};
    static const ElogSinkList kList = {kSinks, sizeof kSinks / sizeof kSinks[0]};
    return kList;
}

void elog_port_output_lock(void) { pthread_mutex_lock(&g_outputMutex); }

void elog_port_output_unlock(void) { pthread_mutex_unlock(&g_outputMutex); }

ElogPortWaits elog_port_waits(void) {
    const ElogPortConfig& config = elog_port_config();
    return ElogPortWaits{config.outputWaitMs, config.lineWaitMs};
}

const char* elog_port_time_text(const ElogTime& t, ElogTimeCache* c) {
    if (!c->valid || t.sec != c->second) refreshSecond(t.sec, c);
    if (!c->localOk) {
        c->text[0] = '\0';
        c->textLen = 0;
        return c->text;
    }
    if (c->secondLen == kSecondSize && t.usec >= 0 && t.usec <= 999999) {
        char* p = c->text + kSecondSize;
        p[0] = '.';
        elog_digits::putMicros(p + 1, static_cast<uint32_t>(t.usec));
        p[7] = '\0';
        c->textLen = kTimeSize;
        return c->text;
    }
    // A year outside 0..9999 (or the like) makes the second part longer: format the text
    // whole and cut it to 26 characters, as a single formatting call into the buffer would.
    char whole[96];
    std::snprintf(whole, sizeof whole, "%04d-%02d-%02d %02d:%02d:%02d.%06ld",
                  c->local.tm_year + 1900, c->local.tm_mon + 1, c->local.tm_mday,
                  c->local.tm_hour, c->local.tm_min, c->local.tm_sec, static_cast<long>(t.usec));
    const size_t n = std::strlen(whole) < kTimeSize ? std::strlen(whole) : kTimeSize;
    std::memcpy(c->text, whole, n);
    c->text[n] = '\0';
    c->textLen = n;
    c->valid = false;  // the text no longer holds the second part alone
    return c->text;
}

const char* elog_port_second_text(int64_t second, ElogTimeCache* c) {
    if (!c->valid || second != c->second) refreshSecond(second, c);
    return c->localOk && c->secondLen == kSecondSize ? c->text : nullptr;
}

void elog_port_process_text(long pid, char* out) { cutInfo("pid:%04ld", pid, out); }

void elog_port_thread_text(long thread, char* out) { cutInfo("tid:%04ld", thread, out); }

long elog_port_thread_id(void) { return static_cast<long>(pthread_self()); }

const char* elog_port_get_time(void) { return elog_port_time_text(elog_port_now(), &g_callerTime); }

const char* elog_port_get_p_info(void) {
    elog_port_process_text(static_cast<long>(getpid()), g_processText);
    return g_processText;
}

const char* elog_port_get_t_info(void) {
    elog_port_thread_text(elog_port_thread_id(), g_threadText);
    return g_threadText;
}
