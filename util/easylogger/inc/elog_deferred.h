// The typed, deferred form of elog_output for info, debug and verbose lines: the argument
// types are known at compile time, so the call copies each argument into a record in the
// asynchronous buffer (texts copied, since they do not outlive the call) and the drain thread
// formats the line later. Nothing is parsed and nothing is formatted at the call.
//
// A call goes through ELOG_OUTPUT_DEFERRED (the plug-in's CT_LOG_I), which keeps the call
// site's tag, file, function, line and format in a static object; a record holds a pointer
// to it. Errors and warnings stay synchronous (elog_output).
//
// The deferred line prints printf's bytes or does not compile: the literal format is read
// at compile time (elog_detail::scanFormat), a text is copied only for a %s and no further
// than its precision lets printf read, and what a record cannot reproduce exactly (%m, %n,
// positional arguments, wide texts, a %s wider than a line) is refused with a message that
// says to use elog_output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "elog_record.h"

// A record being written: where the next argument and the next text's bytes go.
struct ElogDeferred {
    char* record;
    char* arg;
    size_t textAt;  // offset from record
    bool direct;    // no drain thread: the line is written at once by elog_defer_end
};

// Reserves a record for a line whose arguments take `argBytes` bytes (kinds as in
// elog_record.h) and `textBytes` bytes of texts (NULs included); false when the line is
// dropped (counted) or output is not enabled yet. The caller has asked the level filter. On
// true the caller writes the arguments and calls elog_defer_end, which publishes the record.
// `shape` is the second word of the record's head (kind, argument count, their kinds), made
// at compile time by elog_detail::shapeOf.
//
// The common case (an info line of the plug-in's format, a drain thread running) is made
// beside the buffer: 1 stored, 0 dropped, -1 for any other case, which the core makes
// (levels written at once, fields that show process, thread or source position, no drain
// thread, output not yet enabled).
int elog_defer_begin_common(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                            uint32_t shape, size_t argBytes, size_t textBytes);
bool elog_defer_begin_other(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                            uint32_t shape, size_t argBytes, size_t textBytes);
void elog_defer_end_common(ElogDeferred* d);
void elog_defer_end_direct(ElogDeferred* d);
// A line without texts in one call: its arguments already packed as the record holds them
// (`argBytes` bytes at `args`), `levelShape` the shape with the level in place of its kind
// (the line's kind is always a typed record). Stored beside the buffer when it can be, else
// through elog_defer_begin and elog_defer_end.
void elog_defer_put(const elog_detail::Site* site, uint32_t levelShape, const void* args, size_t argBytes);
// The same for a line whose arguments fit two registers (8 bytes on a 32-bit machine, 16 on a
// 64-bit one, so that a size_t and an int go this way there too), handed over in them as the
// record holds them: `levelShape` also holds the arguments' bytes over 4 in bits 4 to 7.
typedef uintptr_t ElogArgWord;
void elog_defer_put2(const elog_detail::Site* site, uint32_t levelShape, ElogArgWord word0, ElogArgWord word1);
// A line whose arguments are one or two texts, each shown whole by a plain %s (`levelShape`'s
// argument count says how many; `text1` is not looked at for one), in one call: the texts' ends
// are found as they are copied into the record. A text longer than a short key or value, and
// every case elog_defer_put leaves to the general path, takes that path.
void elog_defer_put_texts(const elog_detail::Site* site, uint32_t levelShape, const char* text0, const char* text1);

inline bool elog_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                             uint32_t shape, size_t argBytes, size_t textBytes) {
    const int common = elog_defer_begin_common(d, level, site, shape, argBytes, textBytes);
    if (common >= 0) return common == 1;
    return elog_defer_begin_other(d, level, site, shape, argBytes, textBytes);
}
inline void elog_defer_end(ElogDeferred* d) {
    if (d->direct)
        elog_defer_end_direct(d);
    else
        elog_defer_end_common(d);
}

// Never called: lets the compiler check a deferred call's format against its arguments.
inline void elog_check_format(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void elog_check_format(const char*, ...) {}

namespace elog_detail {

// How much of a text argument a record copies.
constexpr int16_t kNoCopy = -1;           // not shown by %s: its pointer only (%p, say)
constexpr int16_t kPrecisionBefore = -2;  // %.*s: as much as the argument before it says

// What the deferred path learns from a literal format at compile time: for each argument,
// the copy of its text (a limit from 0 to kTextMax, or one of the two above), and what in
// the format a record cannot reproduce.
struct FormatScan {
    unsigned args = 0;  // arguments the conversions take, '*' included
    int16_t copy[kArgsMax + 1] = {kNoCopy, kNoCopy, kNoCopy, kNoCopy, kNoCopy,
                                  kNoCopy, kNoCopy, kNoCopy, kNoCopy};
    bool errnoText = false;   // %m: the drain thread's errno, not the caller's
    bool count = false;       // %n: the caller's variable is gone when the line is made
    bool positional = false;  // %1$d: the record's arguments are taken in order
    bool wide = false;        // %ls, %lc, %S, %C: a record copies no wide texts
    bool wideText = false;    // a %s wider than kTextMax, or of a width given by '*': its
                              // padding would come from the cut copy, not from the text

    // Whether every argument is shown whole by a %s (no precision), as the plug-in's texts are.
    constexpr bool wholeTexts() const {
        if (args == 0 || args > kArgsMax) return false;
        for (unsigned i = 0; i < args; ++i)
            if (copy[i] != static_cast<int16_t>(kTextMax)) return false;
        return true;
    }
};

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr FormatScan scanFormat(const char* f) {
    FormatScan s;
    auto take = [&s](int16_t copy) {
        if (s.args <= kArgsMax) s.copy[s.args] = copy;
        ++s.args;
    };
    for (size_t i = 0; f[i] != '\0'; ++i) {
        if (f[i] != '%') continue;
        ++i;
        if (f[i] == '%') continue;
        size_t digits = i;
        while (isDigit(f[digits])) ++digits;
        if (digits > i && f[digits] == '$') {
            s.positional = true;
            i = digits + 1;
        }
        while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0' ||
               f[i] == '\'' || f[i] == 'I')
            ++i;
        // A width or a precision: '*' (an argument of its own), or digits.
        auto amount = [&](bool* star) {
            long n = 0;
            if (f[i] == '*') {
                *star = true;
                take(kNoCopy);
                ++i;
                while (isDigit(f[i]) || f[i] == '$') s.positional |= f[i++] == '$';
            }
            for (; isDigit(f[i]); ++i)
                if (n < 100000) n = n * 10 + (f[i] - '0');
            return n;
        };
        bool starWidth = false;
        const long width = amount(&starWidth);
        int16_t precision = static_cast<int16_t>(kTextMax);
        if (f[i] == '.') {
            ++i;
            bool star = false;
            const long p = amount(&star);
            precision = star ? kPrecisionBefore
                             : static_cast<int16_t>(p < static_cast<long>(kTextMax) ? p : kTextMax);
        }
        bool longLength = false;
        while (f[i] == 'h' || f[i] == 'l' || f[i] == 'L' || f[i] == 'q' || f[i] == 'j' ||
               f[i] == 'z' || f[i] == 'Z' || f[i] == 't')
            longLength |= f[i++] == 'l';
        const char conv = f[i];
        if (conv == '\0') break;
        if (conv == 'm') {
            s.errnoText = true;
            continue;  // takes no argument
        }
        if (conv == 'n') s.count = true;
        if (conv == 'S' || conv == 'C' || (longLength && (conv == 's' || conv == 'c'))) s.wide = true;
        if (conv == 's' && (starWidth || width > static_cast<long>(kTextMax))) s.wideText = true;
        take(conv == 's' && !longLength ? precision : kNoCopy);
    }
    return s;
}

template <typename T>
constexpr bool isText() {
    using P = typename std::remove_cv<typename std::remove_pointer<T>::type>::type;
    return std::is_pointer<T>::value &&
           (std::is_same<P, char>::value || std::is_same<P, signed char>::value ||
            std::is_same<P, unsigned char>::value);
}

template <typename T>
constexpr unsigned kindOf() {
    static_assert(!std::is_same<T, long double>::value,
                  "long double does not fit a record: log it with elog_output");
    static_assert(std::is_arithmetic<T>::value || std::is_enum<T>::value ||
                      std::is_pointer<T>::value || std::is_null_pointer<T>::value,
                  "a printf argument type is needed");
    if (isText<T>()) return kArgText;
    if (std::is_floating_point<T>::value) return kArg64;
    return sizeof(T) <= 4 ? kArg32 : kArg64;
}

// An argument's value when it is an integer (a '*' precision), else 0.
template <typename T>
constexpr long precisionOf(const T& v) {
    if constexpr (std::is_integral<T>::value)
        return static_cast<long>(v);
    else
        return 0;
}

// The plug-in's texts are mostly a number's few digits: a loop here finds their end and copies
// them before a call of the C library's strnlen (on 32-bit ARM its generic version) or memcpy
// has started.
constexpr size_t kShortText = 16;

// strnlen(s, most): a short text's end found here, a longer one's by the C library.
inline size_t boundedLength(const char* s, size_t most) {
    const size_t first = most < kShortText ? most : kShortText;
    for (size_t i = 0; i < first; ++i)
        if (s[i] == '\0') return i;
    return strnlen(s, most);
}

// memcpy(to, from, n), a word at a time.
inline void copyText(char* to, const char* from, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) std::memcpy(to + i, from + i, 4);
    for (; i < n; ++i) to[i] = from[i];
}

// Bytes of a text argument's copy with its NUL: at most `limit` bytes of the text are read
// (as printf reads no further than the precision); 0 for a null text, for a text that no
// %s shows, and for anything else.
template <typename T>
inline size_t textBytes(const T& v, long limit) {
    if constexpr (isText<T>()) {
        if (!v || limit == kNoCopy) return 0;
        const size_t most = limit < 0 || limit > static_cast<long>(kTextMax) ? kTextMax : static_cast<size_t>(limit);
        return boundedLength(reinterpret_cast<const char*>(v), most) + 1;
    } else {
        (void)v;
        (void)limit;
        return 0;
    }
}

// The limit of argument i: a literal precision, none, or the argument before it (printf
// takes a negative one as none).
inline long copyLimit(const FormatScan& scan, size_t i, const long* values) {
    const int16_t copy = i <= kArgsMax ? scan.copy[i] : kNoCopy;
    if (copy != kPrecisionBefore) return copy;
    const long precision = i > 0 ? values[i - 1] : -1;
    return precision < 0 ? static_cast<long>(kTextMax) : precision;
}

template <typename... Args>
constexpr uint32_t shapeOf() {
    uint32_t kinds = 0, shift = 0;
    ((kinds |= kindOf<Args>() << shift, shift += 2), ...);
    return headWord1(kTyped, static_cast<uint8_t>(sizeof...(Args)), static_cast<uint16_t>(kinds));
}

template <typename T>
inline uint64_t bitsOf(const T& v) {
    if constexpr (std::is_floating_point<T>::value) {
        const double d = static_cast<double>(v);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    } else if constexpr (std::is_pointer<T>::value || std::is_null_pointer<T>::value) {
        return reinterpret_cast<uintptr_t>(static_cast<const volatile void*>(v));
    } else if constexpr (std::is_enum<T>::value) {
        return static_cast<uint64_t>(static_cast<typename std::underlying_type<T>::type>(v));
    } else {
        return static_cast<uint64_t>(v);  // signed values wider than 32 bits keep their sign
    }
}

template <typename T>
inline void putArg(ElogDeferred& d, const T& v, size_t bytes) {
    constexpr unsigned kind = kindOf<T>();
    if constexpr (kind == kArgText) {
        const uintptr_t pointer = reinterpret_cast<uintptr_t>(v);
        std::memcpy(d.arg, &pointer, sizeof pointer);
        TextRef ref{0, kNullText};
        if (bytes > 0) {
            const size_t length = bytes - 1;
            copyText(d.record + d.textAt, reinterpret_cast<const char*>(v), length);
            d.record[d.textAt + length] = '\0';
            ref = TextRef{static_cast<uint16_t>(d.textAt), static_cast<uint16_t>(length)};
            d.textAt += length + 1;
        }
        std::memcpy(d.arg + sizeof pointer, &ref, sizeof ref);
    } else if constexpr (kind == kArg64) {
        (void)bytes;
        const uint64_t bits = bitsOf(v);
        std::memcpy(d.arg, &bits, sizeof bits);
    } else {
        (void)bytes;
        const uint32_t bits = static_cast<uint32_t>(bitsOf(v));
        std::memcpy(d.arg, &bits, sizeof bits);
    }
    d.arg += sizeOfKind(kind);
}

// An argument as the record holds it, for a line without texts (packed before the call).
template <typename T>
inline void packArg(char*& at, const T& v) {
    if constexpr (kindOf<T>() == kArg64) {
        const uint64_t bits = bitsOf(v);
        std::memcpy(at, &bits, sizeof bits);
    } else {
        const uint32_t bits = static_cast<uint32_t>(bitsOf(v));
        std::memcpy(at, &bits, sizeof bits);
    }
    at += sizeOfKind(kindOf<T>());
}

// Any line, through elog_defer_begin and elog_defer_end.
template <size_t... I, typename... Args>
inline void outputRecord(uint8_t level, const Site& site, const FormatScan& scan,
                         std::index_sequence<I...>, Args... args) {
    const long values[sizeof...(Args) + 1] = {precisionOf(args)..., 0};
    const size_t bytes[sizeof...(Args) + 1] = {textBytes(args, copyLimit(scan, I, values))..., 0};
    (void)values;
    size_t text = 0;
    for (size_t i = 0; i < sizeof...(Args); ++i) text += bytes[i];
    constexpr size_t argBytes = (0 + ... + sizeOfKind(kindOf<Args>()));
    ElogDeferred d;
    if (!elog_defer_begin(&d, level, &site, shapeOf<Args...>(), argBytes, text)) return;
    (putArg(d, args, bytes[I]), ...);
    elog_defer_end(&d);
}

template <typename T>
inline const char* textOf(const T& v) {
    return reinterpret_cast<const char*>(v);
}

// `wholeTexts`: the format's scan says every argument is shown whole by a %s.
template <bool wholeTexts, size_t... I, typename... Args>
inline void outputDeferred(uint8_t level, const Site& site, const FormatScan& scan,
                           std::index_sequence<I...> index, Args... args) {
    static_assert(sizeof...(Args) <= kArgsMax,
                  "more arguments than a deferred record holds: use elog_output");
    if constexpr (wholeTexts && sizeof...(Args) <= 2 && (true && ... && isText<Args>())) {
        // The plug-in's lines of a key and its value: nothing done here but the call.
        constexpr uint32_t shape = shapeOf<Args...>() & ~0xFFu;
        const char* texts[3] = {textOf(args)..., nullptr};
        elog_defer_put_texts(&site, shape | level, texts[0], texts[1]);
        (void)scan;
        (void)index;
        return;
    } else if constexpr (!(false || ... || isText<Args>())) {
        // The usual line: numbers only, packed here and stored in one call.
        constexpr size_t argBytes = (0 + ... + sizeOfKind(kindOf<Args>()));
        constexpr uint32_t shape = shapeOf<Args...>() & ~0xFFu;
        (void)scan;
        if constexpr (argBytes <= 2 * sizeof(ElogArgWord)) {
            ElogArgWord words[2] = {0, 0};  // the bytes a short line leaves as 0
            char* at = reinterpret_cast<char*>(words);
            (packArg(at, args), ...);
            (void)at;
            elog_defer_put2(&site, shape | static_cast<uint32_t>(argBytes / 4) << 4 | level, words[0], words[1]);
        } else {
            uint32_t words[argBytes / 4];
            char* at = reinterpret_cast<char*>(words);
            (packArg(at, args), ...);
            elog_defer_put(&site, shape | level, words, argBytes);
        }
        return;
    } else {
        outputRecord(level, site, scan, index, args...);
    }
}

}  // namespace elog_detail

// `format` is the site's; it comes again as the first of the call's arguments. `wholeTexts`:
// scan.wholeTexts(), known at compile time.
template <bool wholeTexts, typename... Args>
inline void elog_output_deferred(uint8_t level, const elog_detail::Site& site,
                                 const elog_detail::FormatScan& scan, const char*, Args... args) {
    elog_detail::outputDeferred<wholeTexts>(level, site, scan, std::index_sequence_for<Args...>{}, args...);
}

#define ELOG_DETAIL_FIRST(first, ...) first
// A deferred line at `level` with a literal tag and format: ELOG_OUTPUT_DEFERRED(level, tag,
// format, args...). The format is checked against the arguments at compile time; a line the
// level filter leaves out costs one comparison, its arguments not computed.
#define ELOG_OUTPUT_DEFERRED(level, tag, ...)                                                  \
    do {                                                                                       \
        if (false) elog_check_format(__VA_ARGS__);                                             \
        static constexpr elog_detail::FormatScan elog_scan_ =                                  \
            elog_detail::scanFormat(ELOG_DETAIL_FIRST(__VA_ARGS__, 0));                        \
        static_assert(!elog_scan_.errnoText,                                                   \
                      "%m in a deferred line would print the drain thread's errno: use "       \
                      "elog_output");                                                          \
        static_assert(!elog_scan_.count,                                                       \
                      "%n in a deferred line has no variable left to write: use elog_output"); \
        static_assert(!elog_scan_.positional,                                                  \
                      "a deferred line takes its arguments in order, not by position: use "    \
                      "elog_output");                                                          \
        static_assert(!elog_scan_.wide,                                                        \
                      "a deferred line copies no wide texts (%ls, %lc): use elog_output");     \
        static_assert(!elog_scan_.wideText,                                                    \
                      "a %s wider than a line, or of a width from '*', would be padded from "  \
                      "the record's cut copy: use elog_output");                               \
        static const elog_detail::Site elog_site_ = {tag, __FILE__, __func__, __LINE__,        \
                                                     ELOG_DETAIL_FIRST(__VA_ARGS__, 0)};       \
        if (elog_lvl_enabled(level))                                                           \
            elog_output_deferred<elog_scan_.wholeTexts()>(level, elog_site_, elog_scan_, __VA_ARGS__); \
    } while (0)
