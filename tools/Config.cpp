#include "Config.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "IntegerText.h"

namespace tools {

using nlohmann::json;

namespace {

// A wrong value, with the JSON path (RFC 6901 pointer) of the place that holds it.
struct ConfigError {
    std::string where;
    std::string what;
};

[[noreturn]] void wrong(const std::string& where, const std::string& what) {
    throw ConfigError{where, what};
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a text";
        case json::value_t::boolean: return "true/false";
        case json::value_t::null: return "null";
        default: return "a number";
    }
}

std::string child(const std::string& path, const std::string& key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~') escaped += "~0";
        else if (c == '/') escaped += "~1";
        else escaped += c;
    }
    return path + "/" + escaped;
}
std::string child(const std::string& path, size_t index) { return path + "/" + std::to_string(index); }

// Unknown keys are almost always typos ("起始地扯", "regsters"), which would otherwise be
// ignored without a word.
void onlyKeys(const json& obj, const std::string& path, const std::set<std::string>& allowed) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!allowed.count(it.key())) {
            std::string list;
            for (const auto& k : allowed) list += (list.empty() ? "" : ", ") + q(k);
            wrong(child(path, it.key()), "unknown key " + q(it.key()) + " (expected one of " + list + ")");
        }
    }
}

const json& need(const json& obj, const std::string& path, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) wrong(path, "missing " + q(key));
    return *it;
}

void expectType(const json& v, const std::string& path, json::value_t type, const char* name) {
    bool ok = v.type() == type;
    if (type == json::value_t::number_float) ok = v.is_number();
    if (!ok) wrong(path, std::string("must be ") + name + ", not " + typeName(v));
}

std::string text(const json& v, const std::string& path) {
    expectType(v, path, json::value_t::string, "a text");
    return v.get<std::string>();
}

bool isHexText(const std::string& s) {
    size_t p = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) p = 2;
    if (p == s.size() || s.size() - p > 8) return false;
    for (; p < s.size(); ++p)
        if (!std::isxdigit(static_cast<unsigned char>(s[p]))) return false;
    return true;
}

bool isDecText(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return s.size() <= 5;
}

const std::set<std::string> kHexKeys = {"功能码", "写功能码", "起始地址"};
const std::set<std::string> kItemKeys = {"功能码", "写功能码", "帧类型", "起始地址",
                                         "数据类型", "字节序", "位地址", "读写类型"};

std::map<std::string, std::string> itemParams(const json& v, const std::string& path,
                                              const std::string& itemName) {
    expectType(v, path, json::value_t::object, "an object");
    onlyKeys(v, path, kItemKeys);
    std::map<std::string, std::string> params;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string where = child(path, it.key());
        const std::string key = it.key();
        const std::string value = text(it.value(), where);
        const std::string who = "item " + q(itemName) + ": " + q(key);
        if (kHexKeys.count(key) && !isHexText(value))
            wrong(where, who + " must be a hexadecimal text such as \"10\" or \"30000\", not " + q(value));
        if (key == "数据类型" && value != "I" && value != "UI" && value != "B")
            wrong(where, who + " must be \"I\", \"UI\" or \"B\", not " + q(value));
        if (key == "字节序" && value != "BA" && value != "AB")
            wrong(where, who + " must be \"BA\" or \"AB\", not " + q(value));
        if (key == "位地址") {
            const size_t dot = value.find('.');
            if (dot == std::string::npos || !isDecText(value.substr(0, dot)) ||
                !isDecText(value.substr(dot + 1)))
                wrong(where, who + " must be START.COUNT in decimal such as \"3.2\", not " + q(value));
        }
        if (key == "帧类型" && value != "0" && value != "1")
            wrong(where, who + " must be \"0\" or \"1\", not " + q(value));
        if (key == "读写类型" && value != "RO" && value != "RW")
            wrong(where, who + " must be \"RO\" or \"RW\", not " + q(value));
        params[key] = value;
    }
    if (params.count("数据类型") && params["数据类型"] == "B" && !params.count("位地址"))
        wrong(path, "item " + q(itemName) + ": data type \"B\" needs \"位地址\" (START.COUNT)");
    return params;
}

void range(const json& obj, const std::string& path, const char* key, double& lo, double& hi) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    const std::string where = child(path, key);
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
        wrong(where, std::string("\"") + key + "\" must be [LOW, HIGH], two numbers");
    lo = (*it)[0].get<double>();
    hi = (*it)[1].get<double>();
}

ObjId uuidAt(const json& v, const std::string& path) {
    ObjId id;
    const std::string s = text(v, path);
    if (!parseUuid(s, id))
        wrong(path, "must be a UUID text such as \"6e4eb430-8ba5-4142-84b1-d1bef9795bec\", not " + q(s));
    return id;
}

// Items without a UUID still need distinct ones for the plug-in's log lines.
ObjId defaultUuid(size_t channel, size_t device, size_t item) {
    ObjId id;
    id.data1 = 0xc0de0000u | uint32_t(channel) << 8 | uint32_t(device);
    id.data2 = uint16_t(item);
    return id;
}

int32_t registerNumber(const json& v, const std::string& path, const char* what, int32_t lo,
                       int32_t hi) {
    if (!v.is_number_integer())
        wrong(path, std::string(what) + " must be a whole number, not " + typeName(v));
    const long long n = v.get<long long>();
    if (n < lo || n > hi)
        wrong(path, std::string(what) + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
    return int32_t(n);
}

RegisterSpec registerSpec(const json& v, const std::string& path) {
    RegisterSpec r;
    if (v.is_number()) {
        r.value = registerNumber(v, path, "a register value", -32768, 65535);
        return r;
    }
    if (!v.is_object())
        wrong(path, std::string("a register must be a number or {\"value\": ...}, not ") + typeName(v));
    onlyKeys(v, path, {"value", "ramp", "min", "max", "noise"});
    r.value = registerNumber(need(v, path, "value"), child(path, "value"), "\"value\"", -32768, 65535);
    if (v.contains("ramp")) r.ramp = registerNumber(v["ramp"], child(path, "ramp"), "\"ramp\"", -65535, 65535);
    if (v.contains("min")) r.min = registerNumber(v["min"], child(path, "min"), "\"min\"", -32768, 65535);
    if (v.contains("max")) r.max = registerNumber(v["max"], child(path, "max"), "\"max\"", -32768, 65535);
    if (v.contains("noise")) r.noise = registerNumber(v["noise"], child(path, "noise"), "\"noise\"", 0, 65535);
    if (r.min > r.max) wrong(path, "\"min\" is above \"max\"");
    if (r.ramp != 0 && (r.value < r.min || r.value > r.max))
        wrong(path, "\"value\" lies outside \"min\"..\"max\"");
    return r;
}

DeviceConfig device(const json& v, const std::string& path, size_t ci, size_t di,
                    std::set<std::string>& names) {
    expectType(v, path, json::value_t::object, "an object");
    onlyKeys(v, path, {"name", "params", "items", "packets", "registers"});
    DeviceConfig d;
    d.name = text(need(v, path, "name"), child(path, "name"));

    const std::string pp = child(path, "params");
    const json& params = need(v, path, "params");
    expectType(params, pp, json::value_t::object, "an object");
    onlyKeys(params, pp, {"站地址"});
    const std::string station = text(need(params, pp, "站地址"), child(pp, "站地址"));
    if (!isHexText(station))
        wrong(child(pp, "站地址"), "device " + q(d.name) + ": \"站地址\" must be a hexadecimal text such as \"1\", not " + q(station));
    d.params["站地址"] = station;

    const std::string ip = child(path, "items");
    const json& items = need(v, path, "items");
    expectType(items, ip, json::value_t::array, "an array");
    std::map<std::string, size_t> byName;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string at = child(ip, i);
        const json& it = items[i];
        expectType(it, at, json::value_t::object, "an object");
        onlyKeys(it, at, {"name", "uuid", "raw", "eng", "params"});
        ItemConfig item;
        item.name = text(need(it, at, "name"), child(at, "name"));
        if (item.name.empty()) wrong(child(at, "name"), "an item name must not be empty");
        if (!names.insert(item.name).second)
            wrong(child(at, "name"), "item name " + q(item.name) + " is used twice (names select points for --write)");
        item.uuid = it.contains("uuid") ? uuidAt(it["uuid"], child(at, "uuid")) : defaultUuid(ci, di, i);
        range(it, at, "raw", item.rawMin, item.rawMax);
        range(it, at, "eng", item.engMin, item.engMax);
        item.params = itemParams(need(it, at, "params"), child(at, "params"), item.name);
        byName[item.name] = i;
        d.items.push_back(item);
    }

    if (v.contains("packets")) {
        const std::string kp = child(path, "packets");
        const json& packets = v["packets"];
        expectType(packets, kp, json::value_t::array, "an array");
        for (size_t p = 0; p < packets.size(); ++p) {
            const std::string at = child(kp, p);
            expectType(packets[p], at, json::value_t::array, "an array of item names");
            if (packets[p].empty()) wrong(at, "a packet needs at least one item");
            std::vector<size_t> members;
            for (size_t k = 0; k < packets[p].size(); ++k) {
                const std::string name = text(packets[p][k], child(at, k));
                auto found = byName.find(name);
                if (found == byName.end())
                    wrong(child(at, k), "no item " + q(name) + " in device " + q(d.name));
                members.push_back(found->second);
            }
            d.packets.push_back(members);
        }
    } else if (!d.items.empty()) {
        std::vector<size_t> all;
        for (size_t i = 0; i < d.items.size(); ++i) all.push_back(i);
        d.packets.push_back(all);
    }

    if (v.contains("registers")) {
        const std::string rp = child(path, "registers");
        const json& regs = v["registers"];
        expectType(regs, rp, json::value_t::object, "an object");
        for (auto it = regs.begin(); it != regs.end(); ++it) {
            const std::string at = child(rp, it.key());
            if (!isHexText(it.key()))
                wrong(at, "register address " + q(it.key()) + " must be a hexadecimal text");
            const int32_t addr = inttext::read32(it.key().c_str(), 16);
            if (addr < 0 || addr > 0xFFFF) wrong(at, "register address must lie in 0..FFFF");
            d.registers[uint16_t(addr)] = registerSpec(it.value(), at);
        }
    }
    return d;
}

void lineColumn(const std::string& text, size_t byte, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;  // count characters, not the continuation bytes of UTF-8
        }
    }
}

}  // namespace

bool parseUuid(const std::string& s, ObjId& id) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    auto hex = [&](size_t pos, size_t n) {
        return uint32_t(std::stoul(s.substr(pos, n), nullptr, 16));
    };
    id.data1 = hex(0, 8);
    id.data2 = uint16_t(hex(9, 4));
    id.data3 = uint16_t(hex(14, 4));
    id.data4[0] = uint8_t(hex(19, 2));
    id.data4[1] = uint8_t(hex(21, 2));
    for (size_t k = 0; k < 6; ++k) id.data4[2 + k] = uint8_t(hex(24 + 2 * k, 2));
    return true;
}

int32_t hexParam(const std::map<std::string, std::string>& params, const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? 0 : inttext::read32(it->second.c_str(), 16);
}

bool parseConfig(const std::string& input, const std::string& path, HostConfig& config,
                 std::string& error) {
    json root;
    try {
        root = json::parse(input);
    } catch (const json::parse_error& e) {
        size_t line, column;
        lineColumn(input, e.byte > 0 ? e.byte - 1 : 0, line, column);
        std::string what = e.what();
        // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line..: "
        const size_t colon = what.find(": ", what.find("parse error"));
        if (colon != std::string::npos) what = what.substr(colon + 2);
        error = path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
        return false;
    }

    try {
        HostConfig c;
        c.path = path;
        expectType(root, "", json::value_t::object, "an object");
        onlyKeys(root, "", {"channels"});
        const json& channels = need(root, "", "channels");
        expectType(channels, "/channels", json::value_t::array, "an array");
        if (channels.empty()) wrong("/channels", "needs at least one channel");
        std::set<std::string> names;
        std::set<int32_t> stations;
        for (size_t ci = 0; ci < channels.size(); ++ci) {
            const std::string at = child("/channels", ci);
            const json& ch = channels[ci];
            expectType(ch, at, json::value_t::object, "an object");
            onlyKeys(ch, at, {"name", "id", "devices"});
            ChannelConfig channel;
            channel.name = ch.contains("name") ? text(ch["name"], child(at, "name")) : "can" + std::to_string(ci);
            if (channel.name.empty() || channel.name.find(' ') != std::string::npos)
                wrong(child(at, "name"), "an interface name must be one word such as \"can0\"");
            channel.id = ch.contains("id") ? uuidAt(ch["id"], child(at, "id")) : defaultUuid(ci, 0xFF, 0xFFFF);
            const json& devices = need(ch, at, "devices");
            expectType(devices, child(at, "devices"), json::value_t::array, "an array");
            for (size_t di = 0; di < devices.size(); ++di) {
                const std::string dat = child(child(at, "devices"), di);
                channel.devices.push_back(device(devices[di], dat, ci, di, names));
                const int32_t st = hexParam(channel.devices.back().params, "站地址");
                if (!stations.insert(st).second)
                    wrong(child(child(dat, "params"), "站地址"), "station " + std::to_string(st) + " is configured twice");
            }
            c.channels.push_back(channel);
        }
        config = c;
        return true;
    } catch (const ConfigError& e) {
        error = path + ": " + (e.where.empty() ? "/" : e.where) + ": " + e.what;
        return false;
    }
}

bool loadConfig(const std::string& path, HostConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the configuration file (check the path given to --config)";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), path, config, error);
}

}  // namespace tools
