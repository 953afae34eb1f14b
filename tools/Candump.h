// The candump log line, the one text form of a frame that record, replay and the tests share
// (the format of can-utils' `candump -l`, read by `log2asc`, `canplayer` and friends):
//
//   (SECONDS.MICROSECONDS) IFACE ID#DATA [T|R]
//
// ID is 3 hexadecimal digits for a standard frame and 8 for an extended one; DATA is two
// hexadecimal digits per byte, nothing for an empty frame. The optional last field is the
// direction as `candump -x -l` writes it: T for a frame this host sent, R for one it
// received; log2asc turns them into Tx and Rx. Examples:
//
//   (1700000000.000100) can0 7F0#0102000000000000 T
//       standard 0x7F0, 8 bytes 01 02 00 00 00 00 00 00, sent (allocation frame, station 1)
//   (1700000000.000200) can0 000B0010#0004 T
//       extended 0x000B0010, 2 bytes 00 04, sent (read 4 registers from 0x10 of station 1)
//   (1700000000.000350) can0 000B0010#020B00640000FFFF R
//       extended 0x000B0010, 8 bytes, received: registers 0x10..0x13 = 0x020B, 0x0064,
//       0x0000, 0xFFFF
//   (1700000000.000400) can0 180#
//       standard 0x180 without data, direction not recorded
//
// The parser also takes lower-case digits and data bytes separated by '.', as candump
// prints them with -s, and the frames of other kinds that a capture of a busy bus holds,
// which this bus never needs but a trace of it may show:
//
//   (1700000000.000500) can0 123#R          remote frame (RTR), no data
//   (1700000000.000600) can0 123#R4         remote frame asking for 4 bytes
//   (1700000000.000700) can0 123##1AABB     CAN FD: "##", one digit of flags, up to 64 bytes
//   (1700000000.000800) can0 20000080#0000000000000000
//       error frame: the error flag 0x20000000 in front of the error class (here 0x80,
//       bus off), as candump prints it and as the support bundle's trace holds it
//
// Of these only the identifier is kept (`kind` says which they are); the printer writes
// classic frames, the only kind the host sends or receives.
#pragma once

#include <cstdint>
#include <string>

#include "CanFrame.h"

namespace tools {

enum class FrameKind { Classic, Remote, Fd, Error };

struct LogLine {
    int64_t seconds = 0;
    int32_t micros = 0;  // 0..999999
    std::string iface;
    FrameKind kind = FrameKind::Classic;
    CanFrame frame;      // for other kinds the identifier only (an error frame's without its flag)
    char direction = 0;  // 'T' sent, 'R' received, 0 not recorded
};

// Just the frame: "7F0#0102000000000000", "000B0010#0004".
std::string formatFrame(const CanFrame& frame);

// One line without its line end, e.g. "(1700000000.000100) can0 7F0#0102000000000000 T".
std::string formatLogLine(const LogLine& line);

// Reads one line (a trailing '\r' or '\n' is ignored). On failure returns false and says
// what is wrong in `error` (without the file name or line number, which the caller knows).
bool parseLogLine(const std::string& text, LogLine& line, std::string& error);

}  // namespace tools
