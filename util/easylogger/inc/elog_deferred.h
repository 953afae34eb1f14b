// The typed, deferred form of elog_output for info, debug and verbose lines: the argument
// types are known at compile time, so the call copies each argument into a slot of a record
// in the asynchronous buffer (texts copied, since they do not outlive the call) and the drain
// thread formats the line later. Nothing is parsed and nothing is formatted at the call.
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

// A record being written: the slots and the bytes for texts of one reserved record.
struct ElogDeferred {
    char* record;
    elog_detail::Slot* slot;
    size_t textAt;  // offset from record of the next text's bytes
    uint32_t mask;  // bit k: slots k and k + 1 hold a text argument
    unsigned next;  // the next slot
    bool direct;    // no drain thread: the line is written at once by elog_defer_end
};

// Reserves a record for a line with `slots` argument slots and `textBytes` bytes of texts
// (NULs included); false when the line is filtered out or dropped (counted). On true the
// caller fills the slots and calls elog_defer_end, which publishes the record.
bool elog_defer_begin(ElogDeferred* d, uint8_t level, const elog_detail::Site* site,
                      size_t slots, size_t textBytes);
void elog_defer_end(ElogDeferred* d);

// Never called: lets the compiler check a deferred call's format against its arguments.
inline void elog_check_format(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void elog_check_format(const char*, ...) {}

namespace elog_detail {

constexpr size_t kDeferredSlotsMax = 16;  // a text takes two; textLen's 16 bits mark them

template <typename T>
constexpr bool isText() {
    return std::is_same<T, const char*>::value || std::is_same<T, char*>::value;
}

template <typename T>
constexpr unsigned slotsOf() {
    return isText<T>() ? 2 : 1;
}

template <typename T>
inline size_t textLength(const T& v) {
    if constexpr (isText<T>())
        return v ? strnlen(v, kTextMax) : 0;
    else
        return 0;
}

template <typename T>
inline size_t textBytes(const T& v) {
    if constexpr (isText<T>())
        return v ? textLength(v) + 1 : 0;
    else
        return 0;
}

// A text takes two slots: the pointer as given (for %p, or a null %s) and where its copy is.
inline void putText(ElogDeferred& d, const char* v, size_t length) {
    d.slot[d.next].u = reinterpret_cast<uintptr_t>(v);
    Slot& where = d.slot[d.next + 1];
    if (v) {
        std::memcpy(d.record + d.textAt, v, length);
        d.record[d.textAt + length] = '\0';
        where.text.offset = static_cast<uint32_t>(d.textAt);
        where.text.length = static_cast<uint32_t>(length);
        d.textAt += length + 1;
    } else {
        where.text.offset = 0;
        where.text.length = kNullText;
    }
    d.mask |= 1u << d.next;
    d.next += 2;
}

template <typename T>
inline void putArg(ElogDeferred& d, const T& v, size_t length) {
    if constexpr (isText<T>()) {
        putText(d, v, length);
        return;
    }
    (void)length;
    Slot& s = d.slot[d.next];
    if constexpr (std::is_enum<T>::value) {
        s.i = static_cast<int64_t>(static_cast<typename std::underlying_type<T>::type>(v));
    } else if constexpr (std::is_same<T, bool>::value) {
        s.i = v ? 1 : 0;
    } else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
        s.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral<T>::value) {
        s.u = static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point<T>::value) {
        static_assert(!std::is_same<T, long double>::value,
                      "long double does not fit a slot: log it with elog_output");
        s.d = static_cast<double>(v);
    } else if constexpr (std::is_pointer<T>::value || std::is_null_pointer<T>::value) {
        s.u = reinterpret_cast<uintptr_t>(static_cast<const volatile void*>(v));
    } else {
        static_assert(std::is_pointer<T>::value, "a printf argument type is needed");
    }
    ++d.next;
}

}  // namespace elog_detail

// `format` is the site's; it comes again as the first of the call's arguments.
template <typename... Args>
inline void elog_output_deferred(uint8_t level, const elog_detail::Site& site, const char*,
                                 Args... args) {
    const size_t lengths[sizeof...(Args) + 1] = {elog_detail::textLength(args)..., 0};
    size_t text = 0;
    ((text += elog_detail::textBytes(args)), ...);
    constexpr size_t slots = (0 + ... + elog_detail::slotsOf<Args>());
    static_assert(slots <= elog_detail::kDeferredSlotsMax,
                  "more arguments than a deferred record holds: use elog_output");
    ElogDeferred d;
    if (!elog_defer_begin(&d, level, &site, slots, text)) return;
    const size_t* length = lengths;
    (elog_detail::putArg(d, args, *length++), ...);
    (void)length;
    elog_defer_end(&d);
}

#define ELOG_DETAIL_FIRST(first, ...) first
// A deferred line at `level` with a literal tag and format: ELOG_OUTPUT_DEFERRED(level, tag,
// format, args...). The format is checked against the arguments at compile time.
#define ELOG_OUTPUT_DEFERRED(level, tag, ...)                                                  \
    do {                                                                                       \
        if (false) elog_check_format(__VA_ARGS__);                                             \
        static const elog_detail::Site elog_site_ = {tag, __FILE__, __func__, __LINE__,        \
                                                     ELOG_DETAIL_FIRST(__VA_ARGS__, 0)};       \
        elog_output_deferred(level, elog_site_, __VA_ARGS__);                                  \
    } while (0)
