// Fast path of the message formatting. Handled here, exactly as glibc prints them:
//
//   %d %i %u %x %X %c %s %p %%, the length modifiers l and z, the flags 0 and -, a width
//
// Anything else (precision, '+', ' ', '#', '*', h, ll, j, t, L, floating point, %n, a null
// %s or %p, a width on %s/%p/%c with the 0 flag) hands the whole message to vsnprintf.
#include "elog_format.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Out {
    char* at;
    size_t room;

    bool full() const { return room == 0; }
    void put(char c) {
        if (room == 0) return;
        *at++ = c;
        --room;
    }
    void put(const char* text, size_t n) {
        if (n > room) n = room;
        if (n == 0) return;
        std::memcpy(at, text, n);
        at += n;
        room -= n;
    }
    void fill(char c, size_t n) {
        if (n > room) n = room;
        std::memset(at, c, n);
        at += n;
        room -= n;
    }
};

// Digits of v written backwards from end; return their start. Decimal digits divide by the
// constant 10 (a multiplication), in 32 bits whenever the value fits, since a 64-bit
// division is a library call on 32-bit ARM; hexadecimal digits are shifts.
char* decimal(char* end, uint64_t v) {
    char* p = end;
    while (v > 0xFFFFFFFFu) {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    uint32_t w = static_cast<uint32_t>(v);
    do {
        *--p = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w != 0);
    return p;
}

char* hexadecimal(char* end, uint64_t v, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[v & 0xF];
        v >>= 4;
    } while (v != 0);
    return p;
}

struct Conversion {
    bool left = false;
    bool zero = false;
    size_t width = 0;
};

void padded(Out& o, const Conversion& s, const char* sign, size_t signLen, const char* body,
            size_t bodyLen) {
    if (s.width == 0) {
        o.put(sign, signLen);
        o.put(body, bodyLen);
        return;
    }
    const size_t len = signLen + bodyLen;
    const size_t pad = s.width > len ? s.width - len : 0;
    if (s.left) {
        o.put(sign, signLen);
        o.put(body, bodyLen);
        o.fill(' ', pad);
    } else if (s.zero) {
        o.put(sign, signLen);
        o.fill('0', pad);
        o.put(body, bodyLen);
    } else {
        o.fill(' ', pad);
        o.put(sign, signLen);
        o.put(body, bodyLen);
    }
}

// One pass over the format; false as soon as a conversion is not one of ours.
bool formatFast(Out& o, const char* f, va_list args) {
    while (*f && !o.full()) {
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const size_t n = next ? static_cast<size_t>(next - f) : std::strlen(f);
            o.put(f, n);
            f += n;
            continue;
        }
        ++f;
        if (*f == '%') {
            o.put('%');
            ++f;
            continue;
        }
        Conversion s;
        for (;; ++f) {
            if (*f == '-')
                s.left = true;
            else if (*f == '0')
                s.zero = true;
            else
                break;
        }
        if (s.left) s.zero = false;  // '-' overrides '0'
        while (*f >= '0' && *f <= '9') {
            s.width = s.width * 10 + static_cast<size_t>(*f - '0');
            if (s.width > 4096) return false;
            ++f;
        }
        enum { kInt, kLong, kSize } length = kInt;
        if (*f == 'l') {
            length = kLong;
            ++f;
        } else if (*f == 'z') {
            length = kSize;
            ++f;
        }
        char buf[24];
        char* end = buf + sizeof buf;
        switch (*f) {
            case 'd':
            case 'i': {
                int64_t v = length == kInt    ? va_arg(args, int)
                            : length == kLong ? va_arg(args, long)
                                              : static_cast<int64_t>(va_arg(args, ssize_t));
                const bool negative = v < 0;
                const uint64_t magnitude =
                    negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                char* p = decimal(end, magnitude);
                padded(o, s, "-", negative ? 1 : 0, p, static_cast<size_t>(end - p));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const uint64_t v = length == kInt    ? va_arg(args, unsigned)
                                   : length == kLong ? va_arg(args, unsigned long)
                                                     : va_arg(args, size_t);
                char* p = *f == 'u' ? decimal(end, v) : hexadecimal(end, v, *f == 'X');
                padded(o, s, "", 0, p, static_cast<size_t>(end - p));
                break;
            }
            case 'c': {
                if (length != kInt || s.zero) return false;
                const char c = static_cast<char>(va_arg(args, int));
                padded(o, s, "", 0, &c, 1);
                break;
            }
            case 's': {
                if (length != kInt || s.zero) return false;
                const char* text = va_arg(args, const char*);
                if (text == nullptr) return false;  // glibc's "(null)" and its padding
                padded(o, s, "", 0, text, std::strlen(text));
                break;
            }
            case 'p': {
                if (length != kInt || s.zero) return false;
                const void* ptr = va_arg(args, const void*);
                if (ptr == nullptr) return false;  // glibc prints "(nil)"
                char* p = hexadecimal(end, reinterpret_cast<uintptr_t>(ptr), false);
                padded(o, s, "0x", 2, p, static_cast<size_t>(end - p));
                break;
            }
            default:
                return false;
        }
        ++f;
    }
    return true;
}

}  // namespace

size_t elog_format(char* out, size_t room, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    Out o{out, room};
    size_t n;
    if (formatFast(o, format, args)) {
        n = room - o.room;
    } else {
        const int m = std::vsnprintf(out, room + 1, format, again);
        n = m < 0 ? 0 : static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room;
    }
    va_end(again);
    return n;
}
