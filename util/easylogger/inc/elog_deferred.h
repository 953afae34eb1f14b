// The typed, deferred form of elog_output for info, debug and verbose lines: the argument
// types are known at compile time, so the call copies each argument into a record in the
// asynchronous buffer (texts copied, since they do not outlive the call) and the drain thread
// formats the line later. Nothing is parsed and nothing is formatted at the call.
//
// A call goes through ELOG_OUTPUT_DEFERRED (the plug-in's CT_LOG_I), which keeps the call
// site's tag, file, function, line and format in a static object; a record holds a pointer
// to it. Errors and warnings stay synchronous (elog_output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
// dropped (counted) or output is not enabled yet. The caller has asked the level filter. On true the caller writes the arguments and calls
// elog_defer_end, which publishes the record.
// `shape` is the second word of the record's head (kind, argument count, their kinds), made
// at compile time by elog_detail::shapeOf.
bool elog_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                      uint32_t shape, size_t argBytes, size_t textBytes);
void elog_defer_end(ElogDeferred* d);

// Never called: lets the compiler check a deferred call's format against its arguments.
inline void elog_check_format(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void elog_check_format(const char*, ...) {}

namespace elog_detail {

template <typename T>
constexpr bool isText() {
    return std::is_same<T, const char*>::value || std::is_same<T, char*>::value;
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

// Bytes of a text argument's copy with its NUL (0 for a null text and anything else).
template <typename T>
inline size_t textBytes(const T& v) {
    if constexpr (isText<T>())
        return v ? strnlen(v, kTextMax) + 1 : 0;
    else
        return 0;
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
        if (v) {
            const size_t length = bytes - 1;
            std::memcpy(d.record + d.textAt, v, length);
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

}  // namespace elog_detail

// `format` is the site's; it comes again as the first of the call's arguments.
template <typename... Args>
inline void elog_output_deferred(uint8_t level, const elog_detail::Site& site, const char*,
                                 Args... args) {
    using namespace elog_detail;
    static_assert(sizeof...(Args) <= kArgsMax,
                  "more arguments than a deferred record holds: use elog_output");
    const size_t bytes[sizeof...(Args) + 1] = {textBytes(args)..., 0};
    size_t text = 0;
    for (size_t i = 0; i < sizeof...(Args); ++i) text += bytes[i];
    constexpr size_t argBytes = (0 + ... + sizeOfKind(kindOf<Args>()));
    ElogDeferred d;
    if (!elog_defer_begin(&d, level, &site, shapeOf<Args...>(), argBytes, text)) return;
    const size_t* next = bytes;
    (putArg(d, args, *next++), ...);
    (void)next;
    elog_defer_end(&d);
}

#define ELOG_DETAIL_FIRST(first, ...) first
// A deferred line at `level` with a literal tag and format: ELOG_OUTPUT_DEFERRED(level, tag,
// format, args...). The format is checked against the arguments at compile time; a line the
// level filter leaves out costs one comparison, its arguments not computed.
#define ELOG_OUTPUT_DEFERRED(level, tag, ...)                                                  \
    do {                                                                                       \
        if (false) elog_check_format(__VA_ARGS__);                                             \
        static const elog_detail::Site elog_site_ = {tag, __FILE__, __func__, __LINE__,        \
                                                     ELOG_DETAIL_FIRST(__VA_ARGS__, 0)};       \
        if (elog_lvl_enabled(level)) elog_output_deferred(level, elog_site_, __VA_ARGS__);     \
    } while (0)
