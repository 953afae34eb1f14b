/*
 * Turns CAN frames into pcapng blocks and back. The writer puts its two opening blocks out on
 * construction, then one Enhanced Packet Block per write(). The reader's next() calls readBlock()
 * until a frame, the end or a fault comes: blockHead() settles byte order, type and length,
 * readsWhole() decides whether the block is parsed or passed over, and the parsers work in place
 * on the input buffer. Byte order and the interface list are state of the current section, so a
 * packet makes sense only after its section header and interface description. The first fault is
 * kept in m_error and ends the trace.
 */
#include "Pcapng.h"

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Smallest total lengths: frame (12) plus the fixed part of the body.
constexpr uint32_t kBlockFrame = 12;
// 12 + 16: magic (4), version (4) and section length (8), with no options.
constexpr uint32_t kSectionHeaderMin = 28;
constexpr uint32_t kInterfaceDescriptionMin = 20;
constexpr uint32_t kPacketMin = 32;   // Enhanced and obsolete Packet Blocks
// The 8 bytes of type and length plus 20 of fixed fields; kPacketMin is this plus the 4-byte
// length at the end.
constexpr uint32_t kPacketData = 28;  // where their packet data starts
constexpr uint32_t kSimplePacketMin = 16;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfTsResol = 9;
constexpr uint16_t kOptIfTsOffset = 14;
// Shares the number 2 with kOptIfName: an option code has its meaning from the type of the block
// it stands in.
constexpr uint16_t kOptEpbFlags = 2;
constexpr uint32_t kDirectionMask = 3, kInbound = 1, kOutbound = 2;

// LINKTYPE_CAN_SOCKETCAN packet data (the kernel's values, as linux/can.h has them).
constexpr uint32_t kCanEff = 0x80000000u, kCanRtr = 0x40000000u, kCanErr = 0x20000000u;
constexpr uint32_t kCanIdMask = 0x1FFFFFFFu;
constexpr uint32_t kCanHeader = 8;
// The writer gives every packet this size. The reader takes a longer packet for CAN FD.
constexpr uint32_t kCanMtu = 16;       // a classic frame: the header and 8 data bytes
constexpr uint8_t kCanFdFdf = 0x04;    // byte 5
constexpr uint8_t kCanXlXlf = 0x80;    // byte 4
constexpr int kClassicMaxData = 8;

// Time stamps the reader takes: as many seconds as a candump log line holds digits for.
constexpr int64_t kSecondsLimit = 1000000000000000000LL;  // 10^18
constexpr int kDecimalExponentMax = 19;                    // 10^19 still fits 64 bits
constexpr int kBinaryExponentMax = 63;
constexpr int kMicrosExponent = 6;

// 5 gives 8, and 8 stays 8. Values near 2^32 would wrap to 0; callers pass 16-bit option lengths
// or a captured length already held against the block's.
uint32_t pad4(uint32_t n) { return (n + 3) & ~uint32_t(3); }

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Fits 64 bits up to n = 19, which interfaceDescription() ensures for exponents from a file; n = 0
// gives 1.
uint64_t power10(int n) {
    uint64_t v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// The writer's numbers, little endian.
void le16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void le32(std::vector<uint8_t>& b, uint32_t v) {
    le16(b, uint16_t(v));
    le16(b, uint16_t(v >> 16));
}

// The length field holds the unpadded length, while the zeros after the value keep the block a
// multiple of 4: "vcan0" is stored as length 5 and takes 8 bytes. A null `value` is allowed with
// length 0, as for the end option.
void option(std::vector<uint8_t>& b, uint16_t code, const void* value, uint16_t length) {
    le16(b, code);
    le16(b, length);
    const uint8_t* v = static_cast<const uint8_t*>(value);
    b.insert(b.end(), v, v + length);
    b.resize(b.size() + (pad4(length) - length), 0);
}

// Adds no padding, so `body` must already be a multiple of 4 long. A packet with a direction has
// 20 + 16 + 8 + 4 = 48 body bytes, which makes the length 60 (0x3C) at both ends.
std::vector<uint8_t> block(uint32_t type, const std::vector<uint8_t>& body) {
    const uint32_t length = kBlockFrame + uint32_t(body.size());
    std::vector<uint8_t> b;
    b.reserve(length);
    le32(b, type);
    le32(b, length);
    b.insert(b.end(), body.begin(), body.end());
    le32(b, length);
    return b;
}

}  // namespace

// No if_tsresol option is written, so the format's default of microseconds holds; write() computes
// its stamps in that unit, and the two must change together.
PcapngWriter::PcapngWriter(std::FILE* out, const std::string& iface) : m_out(out) {
    std::vector<uint8_t> section;
    le32(section, kByteOrderMagic);
    le16(section, 1);  // version 1.0
    le16(section, 0);
    le32(section, 0xFFFFFFFFu);  // section length not given
    le32(section, 0xFFFFFFFFu);
    put(block(kSectionHeader, section));

    std::vector<uint8_t> itf;
    le16(itf, kLinkTypeCanSocketCan);
    le16(itf, 0);
    le32(itf, kCanMtu);  // snap length: no packet is longer
    // Interface names are short (IFNAMSIZ); a longer one is cut where the option ends.
    const size_t n = iface.size() < 0xFFFF ? iface.size() : 0xFFFF;
    // Without a name the option is left out; PcapngReader then calls the interface "interface0".
    if (n) option(itf, kOptIfName, iface.data(), uint16_t(n));
    option(itf, kOptEnd, nullptr, 0);
    put(block(kInterfaceDescription, itf));
}

void PcapngWriter::write(const LogLine& line) {
    const CanFrame& f = line.frame;
    // Microseconds since the epoch as one 64-bit number, stored high half first although each half
    // is little endian. 1700000000.000200 becomes 1700000000000200 = 0x00060A241E1840C8, so
    // 0x00060A24 goes out before 0x1E1840C8. Negative seconds count as 0.
    const uint64_t stamp = uint64_t(line.seconds < 0 ? 0 : line.seconds) * 1000000u + uint64_t(line.micros);
    std::vector<uint8_t> body;
    le32(body, 0);  // the one interface
    le32(body, uint32_t(stamp >> 32));
    le32(body, uint32_t(stamp));
    le32(body, kCanMtu);
    le32(body, kCanMtu);
    // The flag bit is what tells the two identifier formats apart on reading: extended 000B0010
    // becomes 800B0010. Masking keeps stray high bits of `id` from turning into the RTR or ERR
    // flag.
    const uint32_t id = f.extended ? (f.id & kCanIdMask) | kCanEff : f.id & kStandardMask;
    // Highest byte first, unlike every other number here: the link type fixes network order for
    // the identifier.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(uint8_t(id >> shift));
    // Capped at 8, so that data and padding together always fill the kCanMtu bytes announced above
    // as captured and original length.
    const uint8_t len = f.len > kClassicMaxData ? kClassicMaxData : f.len;
    body.push_back(len);
    // Bytes 5 to 7 of the CAN header; a zero byte 5 also keeps the FDF mark clear.
    body.resize(body.size() + 3, 0);
    body.insert(body.end(), f.data, f.data + len);
    body.resize(body.size() + (kClassicMaxData - len), 0);
    // With direction 0 the option is left out and the reader gets 0 back; any other value but 'T'
    // is written as inbound.
    if (line.direction) {
        uint8_t flags[4] = {};
        flags[0] = uint8_t(line.direction == 'T' ? kOutbound : kInbound);
        option(body, kOptEpbFlags, flags, sizeof flags);
    }
    option(body, kOptEnd, nullptr, 0);
    put(block(kEnhancedPacket, body));
}

// Callers get no result from here: a short write is reported through noteFailure() alone. As stdio
// buffers, a full disk may show up only at a later write or at the flush.
void PcapngWriter::put(const std::vector<uint8_t>& b) {
    if (std::fwrite(b.data(), 1, b.size(), m_out) != b.size()) noteFailure();
}

PcapngReader::PcapngReader(int fd, std::string name, bool owned, std::string pending)
    : m_input(fd, owned, kPcapngBlockLimit + kTraceReadSize, std::move(pending)), m_name(std::move(name)) {}

// For the numbers of the blocks themselves, in the section's order. The CAN identifier goes
// through bigEndian32() instead.
uint32_t PcapngReader::u32(const uint8_t* p) const {
    return m_bigEndian ? bigEndian32(p) : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t PcapngReader::u16(const uint8_t* p) const {
    return m_bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

// Returns false so that a check can end with `return fail(...)`. A non-empty m_error is also what
// sets a fault apart from a plain end or a signal.
bool PcapngReader::fail(const std::string& what) {
    m_error = m_name + ": block " + std::to_string(m_block) + ": " + what;
    return false;
}

// False with an empty error() means the end of the capture or a signal. After a fault, further
// calls return false without touching the input.
bool PcapngReader::next(TraceFrame& frame) {
    for (;;) {
        if (!m_error.empty()) return false;
        switch (readBlock(frame)) {
            case Step::Frame: return true;
            case Step::Skipped: break;
            case Step::End:
            case Step::Failed: return false;
        }
    }
}

// More bytes from the input; false at its end (the caller names what was cut short), on a
// signal, or on a read error (named here).
bool PcapngReader::more(bool& atEnd) {
    std::string error;
    atEnd = false;
    switch (m_input.fill(error)) {
        case TraceInput::Got::More: return true;
        case TraceInput::Got::Interrupted: return false;
        case TraceInput::Got::Failed: return fail(error);
        case TraceInput::Got::End: atEnd = true; return false;
    }
    return false;
}

bool PcapngReader::cutShort(uint64_t got, uint32_t length) {
    return fail("the capture ends after " + std::to_string(got) + " of the block's " + std::to_string(length) +
                " bytes (a capture cut short?)");
}

// At least `n` bytes of the block of `length` bytes that begins the buffer.
bool PcapngReader::need(size_t n, uint32_t length) {
    // Consumes nothing: the block stays at the front of the buffer, and `length` serves only the
    // message.
    bool atEnd = false;
    while (m_input.size() < n)
        if (!more(atEnd)) return atEnd ? cutShort(m_input.size(), length) : false;
    return true;
}

// Passes over a block of `length` bytes in pieces, checking the length at its end.
bool PcapngReader::skip(uint32_t length) {
    // All but the closing length field. The type and length that blockHead() looked at are still
    // in the buffer, so they are counted here too. blockHead() has ensured a length of at least
    // 12, so this cannot go below zero.
    const uint64_t body = length - 4;
    uint64_t done = 0;
    bool atEnd = false;
    while (done < body) {
        if (m_input.size() == 0 && !more(atEnd)) return atEnd ? cutShort(done, length) : false;
        const size_t n = size_t(std::min<uint64_t>(m_input.size(), body - done));
        m_input.consume(n);
        done += n;
    }
    // The closing length may be split between two reads, so it is gathered whole before it is
    // compared.
    while (m_input.size() < 4)
        if (!more(atEnd)) return atEnd ? cutShort(done + m_input.size(), length) : false;
    const uint32_t end = u32(bytes());
    m_input.consume(4);
    return end == length || lengthsDiffer(length, end);
}

bool PcapngReader::lengthsDiffer(uint32_t start, uint32_t end) {
    return fail("the block's length is " + std::to_string(start) + " at its start but " + std::to_string(end) +
                " at its end");
}

std::string PcapngReader::hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(v));
    return text;
}

// The least length a block can have by its type. Unknown types need just the frame, so they can be
// passed over.
uint32_t PcapngReader::minimumLength(uint32_t type) {
    switch (type) {
        case kSectionHeader: return kSectionHeaderMin;
        case kInterfaceDescription: return kInterfaceDescriptionMin;
        case kEnhancedPacket:
        case kObsoletePacket: return kPacketMin;
        case kSimplePacket: return kSimplePacketMin;
    }
    return kBlockFrame;
}

// The next block's type and total length, the section's byte order taken from a section
// header; false at the end of the capture (when no byte of another block came), on a signal,
// or on a fault.
bool PcapngReader::blockHead(uint32_t& type, uint32_t& length) {
    // Counted before any byte is read, so that messages about a block cut short in its head carry
    // its number.
    ++m_block;
    bool atEnd = false;
    while (m_input.size() < 8) {
        if (more(atEnd)) continue;
        // An end with an empty buffer falls between two blocks and is a clean one. A signal or a
        // read error also leaves here; readBlock() tells them apart by m_error.
        if (!atEnd || m_input.size() == 0) return false;
        return fail("the capture ends inside the block's first 8 bytes (a capture cut short?)");
    }
    type = u32(bytes());  // a section header's type reads the same in both orders
    if (type == kSectionHeader) {
        // The real length cannot be read before the byte order is known, so the message for a cut
        // capture names the minimum.
        if (!need(12, kSectionHeaderMin)) return false;
        // Read in a fixed order to find the section's: the bytes 4D 3C 2B 1A give 0x4D3C2B1A, the
        // swapped magic, hence little endian.
        const uint32_t magic = bigEndian32(bytes() + 8);
        if (magic != kByteOrderMagic && magic != __builtin_bswap32(kByteOrderMagic))
            return fail("a section header with the byte-order magic " + hex32(magic) +
                        ", neither 1A2B3C4D nor 4D3C2B1A (is it a pcapng file?)");
        // Must be set before the length below is read: u32() depends on it, and the section before
        // may have had the other order.
        m_bigEndian = magic == kByteOrderMagic;
    } else if (m_block == 1) {
        return fail("not a pcapng file: it starts with a block of type 0x" + hex32(type) +
                    ", not a Section Header Block (0x0A0D0D0A)");
    }
    length = u32(bytes() + 4);
    const uint32_t least = minimumLength(type);
    // Later code subtracts the fixed sizes from `length` without further checks and relies on this
    // minimum. The multiple of 4 also keeps padded packet data inside the block.
    if (length < least || length % 4 != 0)
        return fail("a block of type " + std::to_string(type) + " with the length " + std::to_string(length) +
                    ", which is no multiple of 4 of at least " + std::to_string(least));
    return true;
}

// Whether the reader reads the block whole: section headers, interface descriptions and the
// packets of SocketCAN interfaces. A packet of another link type may be as long as its snap
// length allows, so the interface decides before its length is held against the limit.
bool PcapngReader::readsWhole(uint32_t type, uint32_t length, bool& wanted) {
    wanted = type == kSectionHeader || type == kInterfaceDescription;
    if (type == kEnhancedPacket || type == kObsoletePacket) {
        if (!need(12, length)) return false;
        // The obsolete block has a drop count in the upper two bytes, which must not be read as
        // part of the interface number.
        const uint32_t itf = type == kEnhancedPacket ? u32(bytes() + 8) : u16(bytes() + 8);
        if (itf >= m_interfaces.size())
            return fail("a packet of interface " + std::to_string(itf) +
                        ", which the section has not described (it describes " + std::to_string(m_interfaces.size()) +
                        ")");
        wanted = m_interfaces[itf].linkType == kLinkTypeCanSocketCan;
        if (!wanted) ++m_skipped.otherPackets;
    } else if (type == kSimplePacket) {
        ++m_skipped.otherPackets;  // no time stamp, no interface name
    }
    if (wanted && length > kPcapngBlockLimit)
        return fail("a block of " + std::to_string(length) + " bytes; a section header, interface description or CAN "
                    "packet may take " + std::to_string(kPcapngBlockLimit) + " at most");
    return true;
}

PcapngReader::Step PcapngReader::readBlock(TraceFrame& frame) {
    uint32_t type = 0, length = 0;
    // The same false covers the end, a signal and a fault; only a fault has set m_error.
    if (!blockHead(type, length)) return m_error.empty() ? Step::End : Step::Failed;
    bool wanted = false;
    if (!readsWhole(type, length, wanted)) return Step::Failed;
    if (!wanted) return skip(length) ? Step::Skipped : Step::Failed;
    if (!need(length, length)) return Step::Failed;
    const uint8_t* b = bytes();
    const uint32_t end = u32(b + length - 4);
    if (end != length) {
        lengthsDiffer(length, end);
        return Step::Failed;
    }
    // Section headers and interface descriptions yield no frame, so next() goes on to the
    // following block after them.
    Step step = Step::Skipped;
    if (type == kSectionHeader) {
        if (!sectionHeader(b, length)) step = Step::Failed;
    } else if (type == kInterfaceDescription) {
        if (!interfaceDescription(b, length)) step = Step::Failed;
    } else {
        step = packet(b, length, type == kObsoletePacket, frame);
    }
    // Comes last because `b` points into the input buffer; what outlives the block (names, frame
    // data) has been copied by now.
    m_input.consume(length);
    return step;
}

bool PcapngReader::sectionHeader(const uint8_t* b, uint32_t) {
    const unsigned major = u16(b + 12), minor = u16(b + 14);
    if (major != 1)
        return fail("pcapng version " + std::to_string(major) + "." + std::to_string(minor) +
                    "; this reader knows version 1");
    // Interface numbers start again from 0 in each section; old entries would lend packets the
    // wrong name and time unit.
    m_interfaces.clear();
    return true;
}

namespace {

// Calls `each(code, value, length)` for every option from `p` to `end`; false with the
// reason in `what` for one that runs past the end.
template <typename Read16, typename Each>
bool forEachOption(const uint8_t* p, const uint8_t* end, Read16 read16, Each each, std::string& what) {
    // Fewer than 4 bytes cannot hold an option's head, so a list without an end option simply
    // stops here.
    while (end - p >= 4) {
        const uint16_t code = read16(p), length = read16(p + 2);
        if (code == kOptEnd) return true;
        // Tested with the padding included, so that the step to the next option cannot pass `end`.
        // `each` still gets the unpadded length.
        if (pad4(length) > uint32_t(end - p - 4)) {
            what = "option " + std::to_string(code) + " of " + std::to_string(length) +
                   " bytes runs past the end of the block";
            return false;
        }
        each(code, p + 4, length);
        p += 4 + pad4(length);
    }
    return true;
}

}  // namespace

bool PcapngReader::interfaceDescription(const uint8_t* b, uint32_t length) {
    if (m_interfaces.size() >= kPcapngInterfaceLimit)
        return fail("more than " + std::to_string(kPcapngInterfaceLimit) + " interfaces in one section");
    Interface itf;
    itf.linkType = u16(b + 8);
    std::string what;
    const auto read16 = [this](const uint8_t* p) { return u16(p); };
    // The list ends before the closing length field. A block of the minimum 20 bytes has an empty
    // list and keeps the defaults of Interface.
    const bool read = forEachOption(b + 16, b + length - 4, read16, [&](uint16_t code, const uint8_t* v, uint16_t n) {
        if (code == kOptIfName) {
            const void* nul = std::memchr(v, 0, n);
            itf.name.assign(reinterpret_cast<const char*>(v), nul ? size_t(static_cast<const uint8_t*>(nul) - v) : n);
        } else if (code == kOptIfTsResol && n >= 1) {
            // 0x09 means units of 10^-9 s, 0x8A units of 2^-10 s.
            itf.binaryResolution = (v[0] & 0x80) != 0;
            itf.exponent = v[0] & 0x7F;
            // The limits keep timeStamp() within 64 bits: 10^20 would overflow, and a shift by 64
            // is undefined. The callback cannot stop the walk, so it leaves the reason in `what`,
            // which is looked at afterwards.
            if (itf.exponent > (itf.binaryResolution ? kBinaryExponentMax : kDecimalExponentMax) && what.empty()) {
                char text[8];
                std::snprintf(text, sizeof text, "0x%02X", v[0]);
                what = std::string("if_tsresol ") + text + ": time stamp units finer than 10^-19 or 2^-63 s";
            }
        } else if (code == kOptIfTsOffset && n == 8) {
            // u32() orders the bytes within each half; which half is the upper one depends on the
            // section's order as well. The cast lets an offset be negative.
            const uint64_t first = u32(v), second = u32(v + 4);
            itf.offsetSeconds = int64_t(m_bigEndian ? first << 32 | second : second << 32 | first);
        }
    }, what);
    if (!read || !what.empty()) return fail(what);
    // Uses the number the interface is about to get, so this must precede the push_back.
    if (itf.name.empty()) itf.name = "interface" + std::to_string(m_interfaces.size());
    m_interfaces.push_back(itf);
    return true;
}

PcapngReader::Step PcapngReader::packet(const uint8_t* b, uint32_t length, bool obsolete, TraceFrame& frame) {
    const uint32_t itf = obsolete ? u16(b + 8) : u32(b + 8);
    // The high half comes first in either byte order, unlike the 64-bit if_tsoffset.
    const uint64_t units = uint64_t(u32(b + 12)) << 32 | u32(b + 16);
    const uint32_t captured = u32(b + 20);
    // Also secures the start of the options: `length` - 32 is a multiple of 4, so the padded size
    // fits whenever the captured size does. With length 60 and 16 bytes captured, the options run
    // from 44 to 56.
    if (captured > length - kPacketMin) {
        fail("a packet of " + std::to_string(captured) + " bytes in a block of " + std::to_string(length));
        return Step::Failed;
    }
    uint32_t flags = 0;
    std::string what;
    const auto read16 = [this](const uint8_t* p) { return u16(p); };
    const bool read = forEachOption(b + kPacketData + pad4(captured), b + length - 4, read16,
                                    [&](uint16_t code, const uint8_t* v, uint16_t n) {
                                        if (code == kOptEpbFlags && n == 4) flags = u32(v);
                                    },
                                    what);
    if (!read) {
        fail(what);
        return Step::Failed;
    }
    LogLine& line = frame.line;
    // The caller may pass the same frame again and again; the reset keeps values of the last one,
    // such as its direction, from showing through.
    line = LogLine();
    // Before the time stamp, so that a frame which is skipped anyway cannot end the trace by a
    // stamp out of range.
    const Step step = socketCanFrame(b + kPacketData, captured, line);
    if (step != Step::Frame) return step;
    if (!timeStamp(m_interfaces[itf], units, line)) return Step::Failed;
    line.iface = m_interfaces[itf].name;
    const uint32_t direction = flags & kDirectionMask;
    // The remaining values, 0 and 3, name no single direction and give 0.
    line.direction = direction == kOutbound ? 'T' : direction == kInbound ? 'R' : 0;
    frame.lineNumber = m_block;
    return Step::Frame;
}

PcapngReader::Step PcapngReader::socketCanFrame(const uint8_t* d, uint32_t size, LogLine& line) {
    if (size < kCanHeader) {
        fail("a SocketCAN packet of " + std::to_string(size) + " bytes, shorter than its " +
             std::to_string(kCanHeader) + "-byte header");
        return Step::Failed;
    }
    const uint32_t word = bigEndian32(d);
    const uint8_t len = d[4];
    FrameKind kind = FrameKind::Classic;
    // The FD and XL marks are tested first, as such frames are not classic whatever their
    // identifier flags say. Of the other two, ERR goes before RTR.
    if ((len & kCanXlXlf) || (d[5] & kCanFdFdf) || size > kCanMtu)
        kind = FrameKind::Fd;
    else if (word & kCanErr)
        kind = FrameKind::Error;
    else if (word & kCanRtr)
        kind = FrameKind::Remote;
    // Must come before the length checks: a CAN FD length above 8 is valid and has to be skipped,
    // not reported as a fault.
    if (countSkipped(kind, m_skipped)) return Step::Skipped;
    if (len > kClassicMaxData) {
        fail("a CAN frame of " + std::to_string(len) + " data bytes (at most 8)");
        return Step::Failed;
    }
    // Padding is not required: with 2 data bytes, a packet of 10 bytes is accepted as well as one
    // of 16.
    if (size < kCanHeader + len) {
        fail("a SocketCAN packet of " + std::to_string(size) + " bytes cannot hold its " + std::to_string(kCanHeader) +
             "-byte header and " + std::to_string(len) + " data bytes");
        return Step::Failed;
    }
    line.frame.extended = (word & kCanEff) != 0;
    line.frame.id = word & kCanIdMask;
    if (!line.frame.extended && line.frame.id > kStandardMask) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", unsigned(line.frame.id));
        fail(std::string("a standard frame with the identifier ") + text + ", above 7FF");
        return Step::Failed;
    }
    line.frame.len = len;
    std::memcpy(line.frame.data, d + kCanHeader, len);
    return Step::Frame;
}

bool PcapngReader::timeStamp(const Interface& itf, uint64_t units, LogLine& line) {
    uint64_t seconds = 0, micros = 0;
    const int e = itf.exponent;
    if (itf.binaryResolution) {
        // Whole seconds are the bits above the lowest e. With e = 10, 1536 units give 1 s and a
        // rest of 512, and 512 * 10^6 >> 10 = 500000 microseconds.
        seconds = units >> e;
        const uint64_t rest = e ? units & ((uint64_t(1) << e) - 1) : 0;
        // 44 bits of the fraction times 10^6 still fit 64 bits.
        micros = e <= 44 ? (rest * 1000000u) >> e : ((rest >> (e - 44)) * 1000000u) >> 44;
    } else {
        const uint64_t unit = power10(e);
        seconds = units / unit;
        const uint64_t rest = units % unit;
        // Finer units are cut, not rounded: at e = 9 a rest of 200999 gives 200. Coarser ones are
        // scaled up: at e = 3 a rest of 250 gives 250000.
        micros = e >= kMicrosExponent ? rest / power10(e - kMicrosExponent) : rest * power10(kMicrosExponent - e);
    }
    const int64_t offset = itf.offsetSeconds;
    // The order matters: seconds and offset are each held below 10^18 in size first, so their sum
    // stays under 2 * 10^18 and cannot overflow int64_t.
    if (seconds >= uint64_t(kSecondsLimit) || offset <= -kSecondsLimit || offset >= kSecondsLimit ||
        int64_t(seconds) + offset < 0 || int64_t(seconds) + offset >= kSecondsLimit)
        return fail("a time stamp outside 0 to 10^18 s (" + std::to_string(seconds) + " s, if_tsoffset " +
                    std::to_string(offset) + " s)");
    line.seconds = int64_t(seconds) + offset;
    line.micros = int32_t(micros);
    return true;
}

}  // namespace tools
