// The simulated stations' register maps: each device's "registers" in the configuration
// (Config.h), which only the simulator reads (--simulate, can_tulk_stations). Addresses are
// hexadecimal texts; a value is a number, or an object that makes it move at every read of
// its station:
//
//   "registers": {"10": 523,                                            stays 523
//                 "11": {"value": 3300, "ramp": 5, "min": 3000, "max": 3600},
//                                                    5 up per read, from 3600 back to 3000
//                 "12": {"value": 20, "noise": 2}}   up to 2 either way per read
//
// Values lie in -32768..65535 (a register read either way); "ramp" in -65535..65535, "noise"
// in 0..65535; "min" must not lie above "max", and a ramp starts within them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tools {

// One simulated register: a start value that may move at every read of its station,
// either by `ramp` per read (wrapping from max back to min) or by up to `noise` either way.
struct RegisterSpec {
    int32_t value = 0;
    int32_t ramp = 0;
    int32_t min = 0;
    int32_t max = 0xFFFF;
    int32_t noise = 0;
};

// A register's place in a composed identifier: the address in bits 0-15, so a wider value
// would spill into the function code.
constexpr int32_t kMaxRegister = 0xFFFF;

// The register map of a device's "registers" at `path`; a wrong one throws the ConfigError
// (ConfigJson.h) that names its place, as every check of the configuration does.
std::map<uint16_t, RegisterSpec> registerMap(const nlohmann::json& registers, const std::string& path);

}  // namespace tools
