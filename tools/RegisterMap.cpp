/*
 * Turns a JSON object of hexadecimal addresses into register specifications, checking each
 * number's type and range on the way. Errors go to wrong() with the JSON path, and the code after
 * such a call relies on it not returning.
 */
#include "RegisterMap.h"

#include <nlohmann/json.hpp>

#include "ConfigJson.h"
#include "util/text/IntegerText.h"

namespace tools {

using namespace configjson;

namespace {

// `hi` must not be negative: the unsigned comparison below would turn it into a huge limit.
int32_t registerNumber(const json& v, const std::string& path, const char* what, int32_t lo,
                       int32_t hi) {
    if (!v.is_number_integer())
        wrong(path, std::string(what) + " must be a whole number, not " + shown(v));
    const std::string limits = " must lie in " + std::to_string(lo) + ".." + std::to_string(hi);
    // Above the signed 64-bit range the parser keeps a number unsigned, and reading it as
    // signed would wrap 18446744073709551615 into -1.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi))
        wrong(path, std::string(what) + limits + ", not " + shown(v));
    const long long n = v.get<long long>();
    if (n < lo || n > hi) wrong(path, std::string(what) + limits + ", not " + shown(v));
    return int32_t(n);
}

// A bare number is shorthand for an object with just "value"; the other fields then keep their
// defaults.
RegisterSpec registerSpec(const json& v, const std::string& path) {
    RegisterSpec r;
    if (v.is_number()) {
        r.value = registerNumber(v, path, "a register value", -32768, 65535);
        return r;
    }
    if (!v.is_object())
        wrong(path, std::string("a register must be a number or {\"value\": ...}, not ") + shown(v));
    onlyKeys(v, path, {"value", "ramp", "min", "max", "noise"});
    r.value = registerNumber(need(v, path, "value"), child(path, "value"), "\"value\"", -32768, 65535);
    if (v.contains("ramp")) r.ramp = registerNumber(v["ramp"], child(path, "ramp"), "\"ramp\"", -65535, 65535);
    if (v.contains("min")) r.min = registerNumber(v["min"], child(path, "min"), "\"min\"", -32768, 65535);
    if (v.contains("max")) r.max = registerNumber(v["max"], child(path, "max"), "\"max\"", -32768, 65535);
    if (v.contains("noise")) r.noise = registerNumber(v["noise"], child(path, "noise"), "\"noise\"", 0, 65535);
    if (r.min > r.max) wrong(path, "\"min\" is above \"max\"");
    // The start value is held to the limits only when it ramps: value 5 with min 10 and max 20
    // passes with ramp 0 and is refused with ramp 1.
    if (r.ramp != 0 && (r.value < r.min || r.value > r.max))
        wrong(path, "\"value\" lies outside \"min\"..\"max\"");
    return r;
}

}  // namespace

std::map<uint16_t, RegisterSpec> registerMap(const json& regs, const std::string& rp) {
    std::map<uint16_t, RegisterSpec> registers;
    expectType(regs, rp, json::value_t::object, "an object");
    for (auto it = regs.begin(); it != regs.end(); ++it) {
        const std::string at = child(rp, it.key());
        if (!isHexText(it.key()))
            wrong(at, "register address " + q(it.key()) + " must be a hexadecimal text");
        // Read in base 16, so the key "10" is register 16. The range check must precede the cast
        // to uint16_t, which would wrap 0x10000 to 0.
        const int32_t addr = inttext::read32(it.key().c_str(), 16);
        if (addr < 0 || addr > kMaxRegister) wrong(at, "register address must lie in 0..FFFF");
        // Keys that read as the same number share one entry, and the one visited later replaces
        // the earlier.
        registers[uint16_t(addr)] = registerSpec(it.value(), at);
    }
    return registers;
}

}  // namespace tools
