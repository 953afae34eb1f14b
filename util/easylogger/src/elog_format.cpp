// Fast path of the message formatting. Handled here, exactly as glibc prints them:
//
//   %d %i %u %x %X %c %s %p %%, the length modifiers l and z, the flags 0 and -, a width
//
// Anything else (precision, '+', ' ', '#', '*', h, ll, j, t, L, floating point, %n, a null
// %s or %p, a width on %s/%p/%c with the 0 flag) goes to the C library: the whole message to
// vsnprintf for a call's va_list, the one conversion to snprintf for a deferred record.
#include "elog_format.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "elog_convert.h"

namespace {

using elog_detail::kNullText;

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
    // n digits (at most 20), cut where the room ends.
    template <typename Write>
    void place(size_t n, Write write) {
        if (n <= room) {
            write(at);
            at += n;
            room -= n;
            return;
        }
        char digits[24];
        write(digits);
        put(digits, n);
    }
};

enum Length { kInt, kLong, kSize, kOther };

// One conversion as written in the format: "%-08.3lx" and the like.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool otherFlag = false;  // '+', ' ', '#', '\'' or 'I'
    bool starWidth = false;
    bool precision = false;
    bool starPrecision = false;
    size_t width = 0;
    Length length = kInt;
    char conv = 0;
    const char* begin = nullptr;  // the '%'
    const char* end = nullptr;    // after the conversion character
};

// Reads the conversion after a '%' at f (f points past it). Widths above 4096 are left to
// the C library.
void parse(const char* percent, Conversion& c) {
    const char* f = percent + 1;
    c.begin = percent;
    for (;; ++f) {
        if (*f == '-')
            c.left = true;
        else if (*f == '0')
            c.zero = true;
        else if (*f == '+' || *f == ' ' || *f == '#' || *f == '\'' || *f == 'I')
            c.otherFlag = true;
        else
            break;
    }
    if (c.left) c.zero = false;  // '-' overrides '0'
    if (*f == '*') {
        c.starWidth = true;
        ++f;
    } else {
        while (*f >= '0' && *f <= '9') {
            if (c.width <= 4096) c.width = c.width * 10 + static_cast<size_t>(*f - '0');
            ++f;
        }
    }
    if (*f == '.') {
        c.precision = true;
        ++f;
        if (*f == '*') {
            c.starPrecision = true;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') ++f;
        }
    }
    if (*f == 'l' && f[1] != 'l') {
        c.length = kLong;
        ++f;
    } else if (*f == 'z') {
        c.length = kSize;
        ++f;
    } else {
        while (*f == 'h' || *f == 'l' || *f == 'j' || *f == 't' || *f == 'L' || *f == 'q') {
            c.length = kOther;
            ++f;
        }
    }
    c.conv = *f;
    c.end = *f ? f + 1 : f;
}

bool isFast(const Conversion& c) {
    if (c.otherFlag || c.starWidth || c.precision || c.length == kOther || c.width > 4096)
        return false;
    switch (c.conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            return true;
        case 'c':
        case 's':
        case 'p':
            return c.length == kInt && !c.zero;
        default:
            return false;
    }
}

elog_convert::Spec specOf(const Conversion& c) { return elog_convert::Spec{c.width, c.left, c.zero}; }

void putSigned(Out& o, const Conversion& c, int64_t v) { elog_convert::putSigned(o, specOf(c), v); }

void putUnsigned(Out& o, const Conversion& c, uint64_t v) {
    if (c.conv == 'u')
        elog_convert::putUnsigned(o, specOf(c), v);
    else
        elog_convert::putHex(o, specOf(c), "", 0, v, c.conv == 'X');
}

void putPointer(Out& o, const Conversion& c, uintptr_t v) { elog_convert::putPointer(o, specOf(c), v); }

void putText(Out& o, const Conversion& c, const char* text, size_t n) {
    elog_convert::putText(o, specOf(c), text, n);
}

// Literal text up to the next '%'; returns where it stopped.
const char* putLiteral(Out& o, const char* f) {
    const char* next = std::strchr(f, '%');
    const size_t n = next ? static_cast<size_t>(next - f) : std::strlen(f);
    o.put(f, n);
    return f + n;
}

// Walks a format: literal text and "%%" are written here, each conversion is handed to
// `convert`, which returns false to stop the walk (and then so does this).
template <typename Convert>
bool walkFormat(Out& o, const char* f, Convert convert) {
    while (*f && !o.full()) {
        if (*f != '%') {
            f = putLiteral(o, f);
            continue;
        }
        if (f[1] == '%') {
            o.put('%');
            f += 2;
            continue;
        }
        Conversion c;
        parse(f, c);
        if (!convert(c)) return false;
        f = c.end;
    }
    return true;
}

// One pass over a call's format; false as soon as a conversion is not one of ours.
bool formatFast(Out& o, const char* format, va_list args) {
    return walkFormat(o, format, [&](const Conversion& c) {
        if (!isFast(c)) return false;
        switch (c.conv) {
            case 'd':
            case 'i':
                putSigned(o, c, c.length == kInt    ? va_arg(args, int)
                                : c.length == kLong ? va_arg(args, long)
                                                    : static_cast<int64_t>(va_arg(args, ssize_t)));
                return true;
            case 'u':
            case 'x':
            case 'X':
                if (c.length == kInt)
                    putUnsigned(o, c, va_arg(args, unsigned));
                else
                    putUnsigned(o, c, c.length == kLong ? va_arg(args, unsigned long) : va_arg(args, size_t));
                return true;
            case 'c': {
                const char ch = static_cast<char>(va_arg(args, int));
                putText(o, c, &ch, 1);
                return true;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) return false;  // glibc's "(null)" and its padding
                putText(o, c, text, std::strlen(text));
                return true;
            }
            default: {  // 'p'
                const void* ptr = va_arg(args, const void*);
                if (ptr == nullptr) return false;  // glibc prints "(nil)"
                putPointer(o, c, reinterpret_cast<uintptr_t>(ptr));
                return true;
            }
        }
    });
}

// The arguments of a deferred record, taken in order as va_arg would take them.
struct SlotArgs {
    const char* at;
    unsigned count;
    unsigned kinds;
    const char* record;
    unsigned next = 0;

    unsigned kind() const { return kinds >> (2 * next) & 3u; }
    // The argument's bits, as an integer, pointer or double conversion reads them (a text's
    // pointer as given).
    uint64_t bits() {
        if (next >= count) return 0;
        uint64_t v = 0;
        const unsigned k = kind();
        if (k == elog_detail::kArg32) {
            uint32_t w;
            std::memcpy(&w, at, sizeof w);
            v = w;
        } else if (k == elog_detail::kArg64) {
            std::memcpy(&v, at, sizeof v);
        } else {
            uintptr_t p;
            std::memcpy(&p, at, sizeof p);
            v = p;
        }
        at += elog_detail::sizeOfKind(k);
        ++next;
        return v;
    }
    double real() {
        const uint64_t b = bits();
        double v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    // A %s argument: its copy, or null (a null pointer, or an argument that is no text).
    const char* text(size_t* length) {
        if (next >= count || kind() != elog_detail::kArgText) {
            bits();
            return nullptr;
        }
        elog_detail::TextRef ref;
        std::memcpy(&ref, at + sizeof(uintptr_t), sizeof ref);
        at += elog_detail::kTextArgSize;
        ++next;
        if (ref.length == kNullText) return nullptr;
        *length = ref.length;
        return record + ref.offset;
    }
};

// A conversion the fast path leaves out, made by snprintf alone (its own bytes are the C
// library's, the cut is the room's). '*' takes its number from the arguments as printf would.
void putByLibrary(Out& o, const Conversion& c, SlotArgs& a) {
    char spec[64];
    size_t n = 0;
    auto add = [&](const char* text, size_t len) {
        if (n + len < sizeof spec) {
            std::memcpy(spec + n, text, len);
            n += len;
        }
    };
    const char* f = c.begin;
    while (f < c.end) {
        if (*f == '*') {
            const int v = static_cast<int>(a.bits());
            const bool isPrecision = f > c.begin && f[-1] == '.';
            if (isPrecision && v < 0) {
                --n;  // a negative precision counts as none: drop the '.'
            } else {
                char number[16];
                const int len = std::snprintf(number, sizeof number, "%d", v);
                add(number, static_cast<size_t>(len));
            }
        } else {
            add(f, 1);
        }
        ++f;
    }
    spec[n] = '\0';
    const char* s = c.begin + 1;  // length modifier as written, for the argument's type
    while (*s && std::strchr("-+ #0'I123456789.*", *s)) ++s;
    const bool hh = s[0] == 'h' && s[1] == 'h';
    // 'L' for the 64-bit integers (ll, q, L and intmax_t's j), 'l' for those as wide as long
    // (l, and size_t's z and ptrdiff_t's t on both targets)
    const bool ll = (s[0] == 'l' && s[1] == 'l') || s[0] == 'q' || s[0] == 'L' || s[0] == 'j';
    const char len = ll ? 'L' : hh ? 'H' : (s[0] == 'l' || s[0] == 'z' || s[0] == 't') ? 'l' : 0;

    char buf[elog_detail::kTextMax + 2];
    const size_t size = o.room + 1 < sizeof buf ? o.room + 1 : sizeof buf;
    int made = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (c.conv) {
        case 'd':
        case 'i':
            if (len == 'L')
                made = std::snprintf(buf, size, spec, static_cast<long long>(a.bits()));
            else if (len == 'l')
                made = std::snprintf(buf, size, spec, static_cast<long>(a.bits()));
            else
                made = std::snprintf(buf, size, spec, static_cast<int>(a.bits()));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (len == 'L')
                made = std::snprintf(buf, size, spec, static_cast<unsigned long long>(a.bits()));
            else if (len == 'l')
                made = std::snprintf(buf, size, spec, static_cast<unsigned long>(a.bits()));
            else
                made = std::snprintf(buf, size, spec, static_cast<unsigned>(a.bits()));
            break;
        case 'c':
            made = std::snprintf(buf, size, spec, static_cast<int>(a.bits()));
            break;
        case 's': {
            size_t length = 0;
            const char* text = a.text(&length);
            if (len == 0) made = std::snprintf(buf, size, spec, text);  // %ls: no wide texts
            break;
        }
        case 'p':
            made = std::snprintf(buf, size, spec, reinterpret_cast<void*>(static_cast<uintptr_t>(a.bits())));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (s[0] == 'L')
                made = std::snprintf(buf, size, spec, static_cast<long double>(a.real()));
            else
                made = std::snprintf(buf, size, spec, a.real());
            break;
        case 'n':
            a.bits();  // writes nowhere: the caller's variable is gone
            break;
        default:  // not a conversion: the C library prints the text as it stands
            made = std::snprintf(buf, size, spec, 0);
            break;
    }
#pragma GCC diagnostic pop
    if (made > 0) o.put(buf, static_cast<size_t>(made) < size ? static_cast<size_t>(made) : size - 1);
}

// A fast conversion from a record's arguments; false, with nothing taken, for a null %s or
// %p (the C library's texts for them).
bool putFast(Out& o, const Conversion& c, SlotArgs& a) {
    switch (c.conv) {
        case 'd':
        case 'i': {
            const uint64_t v = a.bits();
            putSigned(o, c, c.length == kInt    ? static_cast<int>(v)
                            : c.length == kLong ? static_cast<long>(v)
                                                : static_cast<int64_t>(static_cast<ssize_t>(v)));
            return true;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uint64_t v = a.bits();
            if (c.length == kInt)
                putUnsigned(o, c, static_cast<unsigned>(v));
            else
                putUnsigned(o, c, c.length == kLong ? static_cast<unsigned long>(v) : static_cast<size_t>(v));
            return true;
        }
        case 'c': {
            const char ch = static_cast<char>(a.bits());
            putText(o, c, &ch, 1);
            return true;
        }
        case 's': {
            SlotArgs after = a;
            size_t length = 0;
            const char* text = after.text(&length);
            if (!text) return false;
            a = after;
            putText(o, c, text, length);
            return true;
        }
        default: {  // 'p'
            SlotArgs after = a;
            const uint64_t ptr = after.bits();
            if (!ptr) return false;
            a = after;
            putPointer(o, c, static_cast<uintptr_t>(ptr));
            return true;
        }
    }
}

void formatSlots(Out& o, const char* format, SlotArgs& a) {
    walkFormat(o, format, [&](const Conversion& c) {
        if (!isFast(c) || !putFast(o, c, a)) putByLibrary(o, c, a);
        return true;
    });
}

using Piece = ElogFormatPlan::Piece;

Piece pieceOf(const Conversion& c, const char* format) {
    uint8_t flags = ElogFormatPlan::kConversion;
    if (isFast(c)) flags |= ElogFormatPlan::kFast;
    if (c.left) flags |= ElogFormatPlan::kLeft;
    if (c.zero) flags |= ElogFormatPlan::kZero;
    flags |= static_cast<uint8_t>(c.length << ElogFormatPlan::kLengthShift);
    return Piece{static_cast<uint16_t>(c.begin - format), static_cast<uint16_t>(c.end - c.begin),
                 static_cast<uint16_t>(c.width < 0xFFFF ? c.width : 0xFFFF), c.conv, flags};
}

// Adds a piece, a literal text joined to the one before when it follows it in the format;
// false when the plan is full.
bool addPiece(ElogFormatPlan& plan, const Piece& p) {
    if (!(p.flags & ElogFormatPlan::kConversion) && plan.count > 0) {
        Piece& last = plan.pieces[plan.count - 1];
        if (!(last.flags & ElogFormatPlan::kConversion) && last.at + last.len == p.at) {
            last.len = static_cast<uint16_t>(last.len + p.len);
            return true;
        }
    }
    if (plan.count == ElogFormatPlan::kPiecesMax) return false;
    plan.pieces[plan.count++] = p;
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

size_t elog_format_record(char* out, size_t room, const char* format, const char* args,
                          unsigned count, unsigned kinds, const char* record) {
    Out o{out, room};
    SlotArgs a{args, count, kinds, record};
    formatSlots(o, format, a);
    return room - o.room;
}

// The pieces in the order walkFormat meets them: texts up to a '%', "%%" as the text "%",
// and each conversion as parse reads it.
bool elog_format_plan(const char* format, ElogFormatPlan* plan) {
    plan->format = format;
    plan->count = 0;
    if (std::strlen(format) > 0xFFFF) return false;
    auto offset = [format](const char* at) { return static_cast<uint16_t>(at - format); };
    const char* f = format;
    while (*f) {
        Piece p{};
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const size_t n = next ? static_cast<size_t>(next - f) : std::strlen(f);
            p = Piece{offset(f), static_cast<uint16_t>(n), 0, 0, 0};
            f += n;
        } else if (f[1] == '%') {
            p = Piece{offset(f + 1), 1, 0, 0, 0};
            f += 2;
        } else {
            Conversion c;
            parse(f, c);
            p = pieceOf(c, format);
            f = c.end;
        }
        if (!addPiece(*plan, p)) return false;
    }
    return true;
}
