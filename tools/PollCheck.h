// Whether the polls of a configuration can work, from what the plug-in makes of them:
//
//   a packet is sent   only when its first point's "功能码" is a read code, function code 3
//                      in bits 16-18 (such as "30000"): onRead builds no request for any
//                      other, and the host has nothing to send
//   its request        identifier (功能码 | 站地址 << 19) + lowest "起始地址", then the
//                      count of registers up to the highest, in 16 bits
//   its reply          frames of up to four registers; register r comes under the request
//                      identifier + (r - lowest), the key the plug-in looks points up by
//   a point's value    is stored where that key equals the point's own identifier,
//                      ("写功能码" + "起始地址") | 站地址 << 19, and only by the polls of its
//                      own device (the plug-in composes it with the polled station)
//
//   station 1, 0x15, read code 30000:  request 000B0010#0006 (0x10..0x15), key of 0x15 = 0xB0015
//   point "写功能码" 30000, "起始地址" 15:  (0x30000 + 0x15) | 1 << 19 = 0xB0015, a match
//   point "写功能码" 60000:              0xE0015, never a key of a reply: no value
//
// Refused (the configuration never works): a packet that is never sent, a device with points
// and no packet. Warned about (the rest works): a point no reply key reaches, a point listed
// twice in a packet or in two packets, a "位地址" on a point that is not "B". Found in the
// tool that runs the stations or collects the replies: a packet too long for one reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Config.h"

namespace tools {

// A finding of checkPolls: the JSON path of the place and what is wrong there.
struct PollFinding {
    std::string where;
    std::string what;
};

// False with the first refusal in `refusal`; `warnings` gets what cannot work but leaves
// the rest working. `config.path` is not used: the places are JSON paths.
bool checkPolls(const HostConfig& config, PollFinding& refusal, std::vector<PollFinding>& warnings);

// The first packet that asks for more than `most` registers in one read, as "FILE: /path:
// what" with `reason` (who answers at most that many); empty when there is none. A range
// of 0..FFFF is refused whatever `most` is: its count does not fit the request's 16 bits.
std::string readSizeProblem(const HostConfig& config, int most, const std::string& reason);

// Stations simulated from the configuration alone: the plug-in polls nothing before station 1
// and then station 2 have answered its allocation frames, so both must be configured. Empty
// when they are, else "FILE: /channels: what".
std::string simulatedAllocationProblem(const HostConfig& config);

// The identifier a point's value arrives under: ("写功能码" + "起始地址") | station << 19.
uint32_t pointId(const ItemConfig& item, int32_t station);

}  // namespace tools
