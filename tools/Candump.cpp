/*
 * Turns frames and log records into candump text and back, keeping no state between calls. The
 * printers build on each other: a log line is a time stamp and an interface name followed by the
 * text of its frame. The parser walks one line from left to right with a single position `p`, and
 * each field has to be complete before the next is looked at. The first mismatch ends the walk
 * with a message. By then the caller's LogLine has been cleared and partly filled, so it is
 * meaningful only after a true return.
 */
#include "Candump.h"

#include <cctype>
#include <cstdio>

namespace tools {

// The number of identifier digits carries the `extended` flag: 0x10 is printed as 00000010 when
// extended and as 010 when standard, and the parser decides by that width alone.
std::string formatFrame(const CanFrame& frame) {
    char id[16];
    if (frame.extended)
        std::snprintf(id, sizeof id, "%08X#", static_cast<unsigned>(frame.id & kExtendedMask));
    else
        std::snprintf(id, sizeof id, "%03X#", static_cast<unsigned>(frame.id & kStandardMask));
    std::string out = id;
    // `len` is a plain byte that could hold more than 8, so the second condition keeps the read
    // inside `data`.
    for (int i = 0; i < frame.len && i < 8; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        out += byte;
    }
    return out;
}

std::string formatLogLine(const LogLine& line) {
    char head[64];
    // The zero padding matters: 100 microseconds must read .000100, and the parser takes exactly
    // six digits.
    std::snprintf(head, sizeof head, "(%lld.%06d) ", static_cast<long long>(line.seconds),
                  static_cast<int>(line.micros));
    std::string out = head + line.iface + " " + formatFrame(line.frame);
    if (line.direction) out += std::string(" ") + line.direction;
    return out;
}

namespace {

// Gives -1 for anything that is no hexadecimal digit, which callers test with `< 0`.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
}

}  // namespace

bool parseLogLine(const std::string& input, LogLine& line, std::string& error) {
    std::string text = input;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    line = LogLine();
    size_t p = 0;

    // (SECONDS.MICROSECONDS)
    if (p >= text.size() || text[p] != '(') return fail(error, "expected '(' before the time stamp");
    ++p;
    size_t digits = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p, ++digits) {
        // Eighteen decimal digits fit into 64 bits, so refusing the nineteenth before it is added
        // keeps `seconds` from overflowing.
        if (digits >= 18) return fail(error, "time stamp seconds too long");
        line.seconds = line.seconds * 10 + (text[p] - '0');
    }
    if (digits == 0 || p >= text.size() || text[p] != '.')
        return fail(error, "time stamp must be (SECONDS.MICROSECONDS)");
    ++p;
    digits = 0;
    // Digits past the sixth are counted but not added, so a long run cannot overflow `micros`.
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p, ++digits)
        if (digits < 6) line.micros = line.micros * 10 + (text[p] - '0');  // more digits are refused below
    if (digits != 6 || p >= text.size() || text[p] != ')')
        return fail(error, "time stamp must have exactly 6 digits of microseconds and a ')'");
    ++p;

    // IFACE
    if (p >= text.size() || text[p] != ' ') return fail(error, "expected a space after the time stamp");
    ++p;
    const size_t ifaceStart = p;
    while (p < text.size() && text[p] != ' ') ++p;
    line.iface = text.substr(ifaceStart, p - ifaceStart);
    if (line.iface.empty()) return fail(error, "missing interface name");
    if (p >= text.size()) return fail(error, "missing ID#DATA after the interface name");
    ++p;

    // ID#DATA
    const size_t hash = text.find('#', p);
    if (hash == std::string::npos) return fail(error, "frame must be ID#DATA");
    const size_t idDigits = hash - p;
    // Width decides the frame type, not value: 00000123 is extended although 0x123 would fit a
    // standard frame. Eight digits also fill `id` exactly, so the shifts below lose nothing.
    if (idDigits != 3 && idDigits != 8)
        return fail(error, "identifier must have 3 (standard) or 8 (extended) hexadecimal digits");
    uint32_t id = 0;
    for (size_t i = p; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return fail(error, "identifier is not hexadecimal");
        id = (id << 4) | uint32_t(d);
    }
    line.frame.extended = idDigits == 8;
    // 20000080 has the error flag and becomes kind Error with identifier 0x80. A0000080 has that
    // bit too but lies above 3FFFFFFF, so it stays as it is and the range check below refuses it.
    if (line.frame.extended && (id & kErrorFlag) != 0 && id <= (kErrorFlag | kExtendedMask)) {
        line.kind = FrameKind::Error;
        id &= kExtendedMask;
    }
    if (line.frame.extended ? id > kExtendedMask : id > kStandardMask)
        return fail(error, line.frame.extended ? "extended identifier above 1FFFFFFF (or 3FFFFFFF for an error frame)"
                                               : "standard identifier above 7FF");
    line.frame.id = id;

    p = hash + 1;
    size_t maxBytes = 8;
    if (p < text.size() && text[p] == '#') {
        if (line.kind == FrameKind::Error) return fail(error, "an error frame is no CAN FD frame");
        line.kind = FrameKind::Fd;
        if (++p >= text.size() || hexDigit(text[p]) < 0)
            return fail(error, "a CAN FD frame needs one hexadecimal digit of flags after \"##\"");
        ++p;
        maxBytes = 64;
    } else if (p < text.size() && (text[p] == 'R' || text[p] == 'r')) {
        if (line.kind == FrameKind::Error) return fail(error, "an error frame is no remote frame");
        line.kind = FrameKind::Remote;
        ++p;
        if (p < text.size() && text[p] >= '0' && text[p] <= '8') ++p;          // the length asked for
        // hexDigit gives -1 for other characters, so `> 8` accepts just 9 to F. In R8_B the line
        // above takes the 8 and this one takes _B.
        if (p + 1 < text.size() && text[p] == '_' && hexDigit(text[p + 1]) > 8) p += 2;  // its DLC 9..F
        maxBytes = 0;
    }
    int len = 0;
    while (p < text.size() && text[p] != ' ') {
        // A dot is skipped between pairs only: 11.22 gives two bytes, while 1.122 fails because
        // the dot lands in the second half of a pair.
        if (text[p] == '.') {
            ++p;
            continue;
        }
        const int hi = hexDigit(text[p]);
        const int lo = p + 1 < text.size() ? hexDigit(text[p + 1]) : -1;
        if (maxBytes == 0) return fail(error, "a remote frame carries no data");
        if (hi < 0 || lo < 0) return fail(error, "data must be pairs of hexadecimal digits");
        // Tested before the store below, so a ninth byte of a classic or error frame is refused
        // before it could be written past `data`.
        if (size_t(len) == maxBytes) return fail(error, "more than " + std::to_string(maxBytes) + " data bytes");
        // CAN FD data may run to 64 bytes and `data` holds 8, so those bytes are checked and
        // counted but not stored.
        if (line.kind != FrameKind::Fd) line.frame.data[len] = uint8_t(hi << 4 | lo);
        ++len;
        p += 2;
    }
    line.frame.len = line.kind == FrameKind::Classic || line.kind == FrameKind::Error ? uint8_t(len) : 0;
    if (p == text.size()) return true;
    // The whole rest of the line is compared, so a blank after the direction is refused too.
    if (text.compare(p, std::string::npos, " T") == 0 || text.compare(p, std::string::npos, " R") == 0) {
        line.direction = text[p + 1];
        return true;
    }
    return fail(error, "after the frame only a direction T or R may follow");
}

}  // namespace tools
