// pcapng, the capture format of Wireshark, tshark, dumpcap and tcpdump, with the SocketCAN
// link type: what --record writes for a FILE named *.pcapng, and what --replay reads
// whatever the name. A file is a run of blocks; every block has the same frame:
//
//   offset  0            4               8                      8+B     8+B+4
//           +------------+---------------+-----------------------+-------+
//           | block type | total length  | body (B bytes)        | total |
//           |            | L = 12 + B    |                       | length|
//           +------------+---------------+-----------------------+-------+
//
// L is a multiple of 4 and stands at both ends. Numbers are in the byte order of the section
// that holds them, which its Section Header Block states; the writer uses little endian.
// Options, in the blocks that have them, are (code 16 bits, length 16 bits, value padded to
// 4 bytes), up to the code 0 (opt_endofopt) or the end of the body.
//
// Section Header Block (type 0x0A0D0D0A, the same bytes in both orders; it starts a file
// and every further section, and a section's interfaces are its own):
//
//   8  byte-order magic 0x1A2B3C4D (4D 3C 2B 1A: little endian)
//   12 major version 1 (16 bits)   14 minor version 0 (16 bits)
//   16 section length (64 bits, -1: not given)
//   24 options
//
// Interface Description Block (type 1), one per interface, numbered from 0 in the section:
//
//   8  link type (16 bits): 227 LINKTYPE_CAN_SOCKETCAN   10 reserved (16 bits)
//   12 snap length (32 bits)
//   16 options: if_name (2), the interface's name; if_tsresol (9), one byte: 10^-N seconds
//      per time stamp unit, or 2^-N with bit 7 set (default 6: microseconds); if_tsoffset
//      (14), 64 bits: seconds added to every time stamp
//
// Enhanced Packet Block (type 6), one frame (the obsolete Packet Block, type 2, is the same
// with a 16-bit interface number and a 16-bit drop count in place of the 32-bit number):
//
//   8  interface number (32 bits)
//   12 time stamp, high 32 bits      16 time stamp, low 32 bits (units of if_tsresol)
//   20 captured length C             24 original length
//   28 packet data (C bytes, padded to 4)
//   28+C' options: epb_flags (2), 32 bits, of which bits 0-1 are the direction:
//      1 inbound (received: R in a candump log), 2 outbound (sent: T)
//
// Packet data of LINKTYPE_CAN_SOCKETCAN, the kernel's struct can_frame with the identifier in
// network byte order (always, whatever the section's order):
//
//   0  CAN identifier and flags (32 bits, big endian): bit 31 extended frame (EFF), bit 30
//      remote frame (RTR), bit 29 error frame (ERR), bits 0-28 the identifier
//   4  payload length (0..8; CAN FD 0..64)
//   5  CAN FD flags: 0x04 (FDF) marks a CAN FD frame, as does a packet longer than 16 bytes
//   6  reserved   7  reserved (a classic frame's DLC 9..15)
//   8  data, padded with zeros to 8 bytes (a CAN FD frame: up to 64)
//
// A CAN XL frame has bit 7 (XLF) set in byte 4, where no CAN or CAN FD length can set it.
//
// A frame written here, 000B0010#0004 sent at 1700000000.000200 on can0 (whole file: the
// Section Header, the Interface Description, then one Enhanced Packet Block per frame):
//
//   06 00 00 00  3C 00 00 00  00 00 00 00  24 0A 06 00  C8 40 1E 18  10 00 00 00  10 00 00 00
//   80 0B 00 10  02 00 00 00  00 04 00 00  00 00 00 00                 struct can_frame
//   02 00 04 00  02 00 00 00  00 00 00 00  3C 00 00 00                 epb_flags outbound, end
//
// Reading, bounded: a block the reader needs (section header, interface description, packet)
// is read whole into memory and may be at most kPcapngBlockLimit bytes, which no such block
// of a CAN capture comes near; blocks of other types (name resolution, statistics, custom)
// and packets of interfaces of other link types are passed over in pieces, whatever their
// length; a section may describe at most kPcapngInterfaceLimit interfaces. What cannot be
// read ends the trace with "FILE: block N: what", N counting every block from 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TraceReader.h"
#include "TraceWriter.h"

namespace tools {

// The first bytes of every pcapng file: the Section Header Block's type.
constexpr char kPcapngMagic[4] = {0x0A, 0x0D, 0x0D, 0x0A};
constexpr uint32_t kPcapngBlockLimit = 65536;
constexpr size_t kPcapngInterfaceLimit = 1024;
constexpr uint16_t kLinkTypeCanSocketCan = 227;

class PcapngWriter : public TraceWriter {
public:
    // Writes the Section Header and the one Interface Description Block (`iface`, link type
    // 227, microseconds) at once.
    PcapngWriter(std::FILE* out, const std::string& iface);
    void write(const LogLine& line) override;

private:
    void put(const std::vector<uint8_t>& block);

    std::FILE* m_out;
};

class PcapngReader : public FrameSource {
public:
    // Reads `fd` (closed by the reader when `owned`), `pending` first; `name` stands for it
    // in messages.
    PcapngReader(int fd, std::string name, bool owned, std::string pending = std::string());

    bool next(TraceFrame& frame) override;
    const std::string& error() const override { return m_error; }
    const SkippedFrames& skipped() const override { return m_skipped; }
    const char* recordName() const override { return "block"; }

private:
    struct Interface {
        uint16_t linkType = 0;
        std::string name;
        bool binaryResolution = false;  // units of 2^-exponent seconds, else of 10^-exponent
        int exponent = 6;
        int64_t offsetSeconds = 0;
    };
    enum class Step { Frame, Skipped, End, Failed };

    Step readBlock(TraceFrame& frame);
    bool blockHead(uint32_t& type, uint32_t& length);
    bool readsWhole(uint32_t type, uint32_t length, bool& wanted);
    bool more(bool& atEnd);
    bool need(size_t n, uint32_t length);
    bool skip(uint32_t length);
    bool cutShort(uint64_t got, uint32_t length);
    bool lengthsDiffer(uint32_t start, uint32_t end);
    bool sectionHeader(const uint8_t* block, uint32_t length);
    bool interfaceDescription(const uint8_t* block, uint32_t length);
    Step packet(const uint8_t* block, uint32_t length, bool obsolete, TraceFrame& frame);
    Step socketCanFrame(const uint8_t* data, uint32_t size, LogLine& line);
    bool timeStamp(const Interface& itf, uint64_t units, LogLine& line);
    bool fail(const std::string& what);

    uint32_t u32(const uint8_t* p) const;
    uint16_t u16(const uint8_t* p) const;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(m_input.data()); }
    static std::string hex32(uint32_t v);
    static uint32_t minimumLength(uint32_t type);

    TraceInput m_input;
    std::string m_name;
    long m_block = 0;          // blocks begun so far
    bool m_bigEndian = false;  // the current section's byte order
    std::vector<Interface> m_interfaces;
    std::string m_error;
    SkippedFrames m_skipped;
};

}  // namespace tools
