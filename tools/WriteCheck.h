// What the host checks before it hands a --write to onWrite, so that the frame on the bus
// carries the value asked for. The plug-in reads the value as strtol does (so "abc" and
// "0x10" become 0, "60.5" and "1e3" lose their tails) and sends only its low 16 bits, and
// for a point of data type "B" the frame carries the bytes last written with the same
// function code, not the value; and a point whose "功能码" holds the read code sends a
// frame the stations take for a read request.
//
//   data type   byte order   VALUE may be              the frame carries
//   "I"         "BA"/"AB"    -32768 .. 32767           its 16 bits, in that byte order
//   "UI"        "BA"/"AB"    0 .. 65535                its 16 bits, in that byte order
//   "B", none   -            refused                   no value of its own
//
// A writable point also needs "功能码" with the write function code 6 in bits 16-18 (such as
// "60000"), no "读写类型" "RO", and a packet (the plug-in puts no value into a frame
// built without one).
#pragma once

#include <string>

#include "CanFrame.h"
#include "Model.h"

namespace tools {

// Empty when `value` can be written to `point`; otherwise why not, in words that name the
// point and what would be accepted.
std::string writeProblem(const Point& point, const std::string& value);

}  // namespace tools
