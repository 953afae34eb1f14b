// The reference host's configuration: channels, their devices (stations) with the data points
// and packets the host polls, and for the simulator each station's register map. One JSON
// file (UTF-8), read with nlohmann-json; see examples/two-stations.json.
//
//   {
//     "channels": [{
//       "name": "can0",                                  interface name in traces (default canN)
//       "id": "6e4eb430-8ba5-4142-84b1-d1bef9795b01",     channel object id (UUID text), required
//       "devices": [{                                     at least one
//         "name": "bms1",
//         "params": {"站地址": "1"},                       station address: 1 or 2
//         "items": [{"name": "soc", "uuid": "...", "raw": [0, 1000], "eng": [0, 100],
//                    "params": {"功能码": "30000", "写功能码": "30000", "起始地址": "10",
//                               "数据类型": "I", "字节序": "BA"}}],
//         "packets": [["soc", "..."]],                   polled together; default: all items
//         "registers": {"10": 523,                        simulated register map, hex addresses
//                       "11": {"value": 3300, "ramp": 5, "min": 3000, "max": 3600},
//                       "12": {"value": 20, "noise": 2}}
//       }]
//     }]
//   }
//
// Every item needs "name" (unique in the file), "uuid" (a UUID text, unique in the file),
// "raw" and "eng" (two numbers each; the raw LOW and HIGH differ) and in "params" a
// "起始地址" (hexadecimal, 0..FFFF) and a "数据类型"; "I" and "UI" need a "字节序". "位地址"
// is START.COUNT in decimal with COUNT 1 or more and START + COUNT at most 16; data type "B"
// needs it. Channel ids are unique too. A key given twice in one object is refused, as is
// any key not named here, and so is what the plug-in can never poll or store (PollCheck.h).
//
// Parameters stay texts, as the plug-in reads them; the loader only checks that the numeric
// ones hold what the plug-in will parse, so a typo is reported here instead of silently
// reading as 0 on the bus. The "registers" are read by RegisterMap.h, the text of the file
// by JsonDocument.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RegisterMap.h"
#include "interface/HostModel.h"

namespace tools {

struct ItemConfig {
    std::string name;
    ObjId uuid;
    double rawMin = 0, rawMax = 0, engMin = 0, engMax = 0;
    std::map<std::string, std::string> params;
};

struct DeviceConfig {
    std::string name;
    std::map<std::string, std::string> params;
    std::vector<ItemConfig> items;
    std::vector<std::vector<size_t>> packets;  // indices into items
    bool packetsGiven = false;                 // false: one packet of every item, by default
    std::map<uint16_t, RegisterSpec> registers;
};

struct ChannelConfig {
    std::string name;
    ObjId id;
    std::vector<DeviceConfig> devices;
};

struct HostConfig {
    std::string path;
    std::vector<ChannelConfig> channels;
    // What can never work but leaves the rest working ("FILE: /json/path: item ...: why"),
    // for the host to say before it runs (PollCheck.h).
    std::vector<std::string> warnings;
};

// The most a configuration file may hold: a mistyped --config (a device, /dev/zero, a log)
// is refused after this much instead of being read whole into memory.
constexpr size_t kConfigLimit = size_t(16) << 20;

// Reads and checks `path` ("-": standard input). On failure returns false with one message a
// person can act on: "FILE:LINE:COLUMN: what" for a syntax error, "FILE:LINE:COLUMN:
// /json/path: the key ... is given twice" for a repeated key, "FILE: /json/path: what" for
// a wrong value, "FILE: what" for a file that is a directory, UTF-16 or unreadable.
bool loadConfig(const std::string& path, HostConfig& config, std::string& error);
// The same from text already in memory; `path` only names it in messages.
bool parseConfig(const std::string& text, const std::string& path, HostConfig& config,
                 std::string& error);

// "6e4eb430-8ba5-4142-84b1-d1bef9795bec" -> ObjId; false unless 8-4-4-4-12 hex digits.
bool parseUuid(const std::string& text, ObjId& id);

// A parameter's number as the plug-in reads it (hexadecimal, strtol rules, 32-bit).
int32_t hexParam(const std::map<std::string, std::string>& params, const std::string& key);

}  // namespace tools
