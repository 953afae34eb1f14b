#include "Config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "IntegerText.h"
#include "PollCheck.h"
#include "StandardStreams.h"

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

const json& need(const json& obj, const std::string& path, const std::string& key,
                 const std::string& why = std::string()) {
    auto it = obj.find(key);
    if (it == obj.end()) wrong(path, "missing " + q(key) + why);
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

// A register's place in a composed identifier: the address in bits 0-15, so a wider value
// would spill into the function code.
constexpr int32_t kMaxRegister = 0xFFFF;
constexpr int kRegisterBits = 16;

const std::set<std::string> kHexKeys = {"功能码", "写功能码", "起始地址"};
const std::set<std::string> kItemKeys = {"功能码", "写功能码", "帧类型", "起始地址",
                                         "数据类型", "字节序", "位地址", "读写类型"};

//   "位地址": "START.COUNT"   bits START .. START+COUNT-1 of the register, all within 0-15
void checkBitAddress(const std::string& value, const std::string& where, const std::string& who) {
    const size_t dot = value.find('.');
    if (dot == std::string::npos || !isDecText(value.substr(0, dot)) || !isDecText(value.substr(dot + 1)))
        wrong(where, who + " must be START.COUNT in decimal such as \"3.2\", not " + q(value));
    const long start = std::stol(value.substr(0, dot));
    const long count = std::stol(value.substr(dot + 1));
    if (count < 1)
        wrong(where, who + " " + q(value) + " takes no bit: COUNT must be 1 or more");
    if (start + count > kRegisterBits)
        wrong(where, who + " " + q(value) + " reaches past bit 15: START + COUNT must be at most 16 "
                           "(the bits of one register)");
}

std::map<std::string, std::string> itemParams(const json& v, const std::string& path,
                                              const std::string& itemName) {
    expectType(v, path, json::value_t::object, "an object");
    onlyKeys(v, path, kItemKeys);
    std::map<std::string, std::string> params;
    const std::string item = "item " + q(itemName);
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string where = child(path, it.key());
        const std::string key = it.key();
        const std::string value = text(it.value(), where);
        const std::string who = item + ": " + q(key);
        if (kHexKeys.count(key) && !isHexText(value))
            wrong(where, who + " must be a hexadecimal text such as \"10\" or \"30000\", not " + q(value));
        if (key == "起始地址" && inttext::read32(value.c_str(), 16) > kMaxRegister)
            wrong(where, who + " must be a register address from 0 to FFFF, not " + q(value));
        if (key == "数据类型" && value != "I" && value != "UI" && value != "B")
            wrong(where, who + " must be \"I\", \"UI\" or \"B\", not " + q(value));
        if (key == "字节序" && value != "BA" && value != "AB")
            wrong(where, who + " must be \"BA\" or \"AB\", not " + q(value));
        if (key == "位地址") checkBitAddress(value, where, who);
        if (key == "帧类型" && value != "0" && value != "1")
            wrong(where, who + " must be \"0\" or \"1\", not " + q(value));
        if (key == "读写类型" && value != "RO" && value != "RW")
            wrong(where, who + " must be \"RO\" or \"RW\", not " + q(value));
        params[key] = value;
    }
    if (!params.count("起始地址"))
        wrong(path, item + ": missing \"起始地址\", the register address (the plug-in would read register 0)");
    // The plug-in stores nothing for these: no type has no conversion, and "I" and "UI"
    // convert only in byte order "BA" or "AB".
    if (!params.count("数据类型"))
        wrong(path, item + ": missing \"数据类型\" (\"I\", \"UI\" or \"B\"): the plug-in stores no value for a "
                           "point without one");
    const std::string& type = params["数据类型"];
    if ((type == "I" || type == "UI") && !params.count("字节序"))
        wrong(path, item + ": data type " + q(type) + " needs \"字节序\" \"BA\" or \"AB\": without it the plug-in "
                           "stores no value");
    if (type == "B" && !params.count("位地址"))
        wrong(path, item + ": data type \"B\" needs \"位地址\" (START.COUNT)");
    return params;
}

void range(const json& obj, const std::string& path, const char* key, const std::string& why,
           double& lo, double& hi) {
    const json& r = need(obj, path, key, why);
    const std::string where = child(path, key);
    if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number())
        wrong(where, std::string("\"") + key + "\" must be [LOW, HIGH], two numbers");
    lo = r[0].get<double>();
    hi = r[1].get<double>();
}

ObjId uuidAt(const json& v, const std::string& path) {
    ObjId id;
    const std::string s = text(v, path);
    if (!parseUuid(s, id))
        wrong(path, "must be a UUID text such as \"6e4eb430-8ba5-4142-84b1-d1bef9795bec\", not " + q(s));
    return id;
}

// Object ids already given in the file, with what holds each, for the message of a second one.
using IdOwners = std::map<std::string, std::string>;

void claimId(IdOwners& owners, const ObjId& id, const std::string& path, const std::string& owner) {
    const auto done = owners.emplace(id.toString(), owner);
    if (!done.second)
        wrong(path, owner + ": " + q(id.toString()) + " is already the id of " + done.first->second +
                        " (the plug-in tells them apart by it)");
}

// What has been seen in the file so far: names select points, uuids tell the plug-in's
// points and channels apart.
struct Seen {
    std::set<std::string> names;
    IdOwners uuids;
    IdOwners channelIds;
};

// A scalar as it stood in the file ("523.7", "\"abc\"", "true"); a container by its kind only.
std::string shown(const json& v) {
    if (v.is_structured()) return typeName(v);
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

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
    if (r.ramp != 0 && (r.value < r.min || r.value > r.max))
        wrong(path, "\"value\" lies outside \"min\"..\"max\"");
    return r;
}

ItemConfig item(const json& it, const std::string& at, Seen& seen) {
    expectType(it, at, json::value_t::object, "an object");
    onlyKeys(it, at, {"name", "uuid", "raw", "eng", "params"});
    ItemConfig item;
    item.name = text(need(it, at, "name"), child(at, "name"));
    if (item.name.empty()) wrong(child(at, "name"), "an item name must not be empty");
    if (!seen.names.insert(item.name).second)
        wrong(child(at, "name"), "item name " + q(item.name) + " is used twice (names select points for --write)");
    const std::string who = "item " + q(item.name);
    item.uuid = uuidAt(need(it, at, "uuid", " (" + who + ": the plug-in's log lines name a point by it)"),
                       child(at, "uuid"));
    claimId(seen.uuids, item.uuid, child(at, "uuid"), who);
    range(it, at, "raw", " (" + who + ": the raw range [LOW, HIGH] of the register value)", item.rawMin,
          item.rawMax);
    if (item.rawMin == item.rawMax)
        wrong(child(at, "raw"), who + ": \"raw\" LOW and HIGH must differ (the plug-in stores no value "
                                      "for an empty raw range)");
    range(it, at, "eng", " (" + who + ": the engineering range [LOW, HIGH] that \"raw\" maps to; "
                                      "without it every value reads 0)",
          item.engMin, item.engMax);
    item.params = itemParams(need(it, at, "params"), child(at, "params"), item.name);
    return item;
}

DeviceConfig device(const json& v, const std::string& path, Seen& seen) {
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
    const int32_t number = inttext::read32(station.c_str(), 16);
    if (number != 1 && number != 2)
        wrong(child(pp, "站地址"), "device " + q(d.name) + ": \"站地址\" " + q(station) +
                                   ": the plug-in allocates stations 1 and 2 only, so station " +
                                   std::to_string(number) + " would never be allocated and never answer");
    d.params["站地址"] = station;

    const std::string ip = child(path, "items");
    const json& items = need(v, path, "items");
    expectType(items, ip, json::value_t::array, "an array");
    std::map<std::string, size_t> byName;
    for (size_t i = 0; i < items.size(); ++i) {
        d.items.push_back(item(items[i], child(ip, i), seen));
        byName[d.items.back().name] = i;
    }

    d.packetsGiven = v.contains("packets");
    if (d.packetsGiven) {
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
            if (addr < 0 || addr > kMaxRegister) wrong(at, "register address must lie in 0..FFFF");
            d.registers[uint16_t(addr)] = registerSpec(it.value(), at);
        }
    }
    return d;
}

ChannelConfig channel(const json& ch, const std::string& at, size_t index, Seen& seen,
                      std::set<int32_t>& stations) {
    expectType(ch, at, json::value_t::object, "an object");
    onlyKeys(ch, at, {"name", "id", "devices"});
    ChannelConfig channel;
    channel.name = ch.contains("name") ? text(ch["name"], child(at, "name")) : "can" + std::to_string(index);
    if (channel.name.empty() || channel.name.find(' ') != std::string::npos)
        wrong(child(at, "name"), "an interface name must be one word such as \"can0\"");
    const std::string who = "channel " + q(channel.name);
    channel.id = uuidAt(need(ch, at, "id", " (" + who + ": its UUID, under which the plug-in keeps the "
                                                      "index of the channel's points)"),
                        child(at, "id"));
    claimId(seen.channelIds, channel.id, child(at, "id"), who);
    const std::string dp = child(at, "devices");
    const json& devices = need(ch, at, "devices");
    expectType(devices, dp, json::value_t::array, "an array");
    if (devices.empty()) wrong(dp, who + " needs at least one device");
    for (size_t di = 0; di < devices.size(); ++di) {
        const std::string dat = child(dp, di);
        channel.devices.push_back(device(devices[di], dat, seen));
        const int32_t st = hexParam(channel.devices.back().params, "站地址");
        if (!stations.insert(st).second)
            wrong(child(child(dat, "params"), "站地址"), "station " + std::to_string(st) + " is configured twice");
    }
    return channel;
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

std::string at(const std::string& path, const std::string& text, size_t byte) {
    size_t line, column;
    lineColumn(text, byte, line, column);
    return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Hands the text to the parser byte by byte and counts what it has taken, so that the parse
// callback knows where in the file the parser stands.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, size_t* taken) : m_p(p), m_taken(taken) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        ++*m_taken;
        return *this;
    }
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const CountingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_p;
    size_t* m_taken;
};

// The parser keeps the last of two equal keys in an object and drops the first without a
// word; a person editing the file means one of them, so the second is reported instead.
class DuplicateKeys {
public:
    explicit DuplicateKeys(const size_t* taken) : m_taken(taken) {}

    bool event(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: m_open.push_back(Container(false)); break;
            case json::parse_event_t::array_start: m_open.push_back(Container(true)); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                m_open.pop_back();
                elementDone();
                break;
            case json::parse_event_t::key: key(parsed.get<std::string>()); break;
            case json::parse_event_t::value: elementDone(); break;
        }
        return true;
    }

    bool found() const { return !m_key.empty(); }
    const std::string& key() const { return m_key; }
    const std::string& path() const { return m_path; }
    size_t endOfKey() const { return m_end; }

private:
    struct Container {
        explicit Container(bool isArray) : array(isArray) {}
        bool array;
        size_t index = 0;
        std::string key;
        std::set<std::string> keys;
    };

    void elementDone() {
        if (!m_open.empty() && m_open.back().array) ++m_open.back().index;
    }

    void key(const std::string& k) {
        Container& object = m_open.back();
        object.key = k;
        if (object.keys.insert(k).second || found()) return;
        m_key = k;
        m_end = *m_taken;  // just past the key's closing quote
        m_path.clear();
        for (const Container& c : m_open) m_path = c.array ? child(m_path, c.index) : child(m_path, c.key);
    }

    const size_t* m_taken;
    std::vector<Container> m_open;
    std::string m_key;
    std::string m_path;
    size_t m_end = 0;
};

// The byte where the key whose closing quote ends just before `end` opens.
size_t keyStart(const std::string& text, size_t end) {
    size_t p = end >= 2 ? end - 2 : 0;
    while (p > 0) {
        if (text[p] == '"') {
            size_t slashes = 0;
            while (p > slashes && text[p - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) return p;
        }
        --p;
    }
    return 0;
}

// Text that cannot be this file's UTF-8 JSON, named for what it most likely is.
std::string encodingProblem(const std::string& text) {
    const auto starts = [&](const char* bom, size_t n) { return text.size() >= n && text.compare(0, n, bom, n) == 0; };
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2))
        return "is UTF-16 text (it starts with a UTF-16 byte order mark); save it as UTF-8";
    if (text.find('\0') != std::string::npos)
        return "holds NUL bytes, as UTF-16 text or a binary file does; save it as UTF-8 text";
    return std::string();
}

// nlohmann's text starts with "[json.exception.parse_error.101] parse error at line..: ".
std::string syntaxMessage(const json::parse_error& e) {
    std::string what = e.what();
    const size_t colon = what.find(": ", what.find("parse error"));
    if (colon != std::string::npos) what = what.substr(colon + 2);
    if (what.find("ill-formed UTF-8") != std::string::npos)
        what += " (save the file as UTF-8; GBK or GB18030 text is not read)";
    return what;
}

// Without the "[json.exception.type_error.302] " in front.
std::string plainMessage(const json::exception& e) {
    const std::string what = e.what();
    const size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
}

// A number beyond a double ("1e400", "-1e309") is the one value the parser refuses after
// reading it whole; its message names the number but not where it stood, which is just
// before the parser's place.
std::string numberTooLarge(const json::out_of_range& e, const std::string& path, const std::string& input,
                           size_t taken) {
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (e.id != 406 || open == std::string::npos || close <= open)
        return at(path, input, taken) + ": " + plainMessage(e);
    const std::string number = what.substr(open + 1, close - open - 1);
    const size_t start = input.rfind(number, taken);
    return at(path, input, start == std::string::npos ? taken : start) + ": the number " + number +
           " is too large for a double (at most about 1.8e308 either way)";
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
    const std::string encoding = encodingProblem(input);
    if (!encoding.empty()) {
        error = path + ": " + encoding;
        return false;
    }
    json root;
    size_t taken = 0;
    DuplicateKeys duplicates(&taken);
    try {
        root = json::parse(CountingIterator(input.data(), &taken),
                           CountingIterator(input.data() + input.size(), &taken),
                           [&duplicates](int, json::parse_event_t event, json& parsed) {
                               return duplicates.event(event, parsed);
                           });
    } catch (const json::parse_error& e) {
        error = at(path, input, e.byte > 0 ? e.byte - 1 : 0) + ": " + syntaxMessage(e);
        return false;
    } catch (const json::out_of_range& e) {
        error = numberTooLarge(e, path, input, taken);
        return false;
    } catch (const json::exception& e) {
        error = at(path, input, taken) + ": " + plainMessage(e);
        return false;
    }
    if (duplicates.found()) {
        error = at(path, input, keyStart(input, duplicates.endOfKey())) + ": " + duplicates.path() +
                ": the key " + q(duplicates.key()) + " is given twice in one object (only the last "
                "would count)";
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
        Seen seen;
        std::set<int32_t> stations;
        for (size_t ci = 0; ci < channels.size(); ++ci)
            c.channels.push_back(channel(channels[ci], child("/channels", ci), ci, seen, stations));
        PollFinding refusal;
        std::vector<PollFinding> warnings;
        if (!checkPolls(c, refusal, warnings)) wrong(refusal.where, refusal.what);
        for (const PollFinding& w : warnings) c.warnings.push_back(path + ": " + w.where + ": " + w.what);
        config = c;
        return true;
    } catch (const ConfigError& e) {
        error = path + ": " + (e.where.empty() ? "/" : e.where) + ": " + e.what;
        return false;
    } catch (const json::exception& e) {
        // Every value is checked for its type before it is read, so this is a check missing
        // here; it still ends as a refusal, not as an abort.
        error = path + ": " + plainMessage(e);
        return false;
    }
}

namespace {

// At most `limit` bytes of `in`; false when there are more. An endless source such as
// /dev/zero is stopped after them instead of filling the memory.
bool readAtMost(std::istream& in, size_t limit, std::string& text) {
    text.clear();
    char buf[65536];
    while (in.read(buf, sizeof buf), in.gcount() > 0) {
        text.append(buf, size_t(in.gcount()));
        if (text.size() > limit) return false;
    }
    return true;
}

bool readConfigText(std::istream& in, const std::string& name, std::string& text, std::string& error) {
    if (!readAtMost(in, kConfigLimit, text)) {
        error = name + ": holds more than " + std::to_string(kConfigLimit >> 20) +
                " MiB, far more than a configuration does (one of 10000 points takes about 3 MiB); "
                "is it the right file?";
        return false;
    }
    if (in.bad()) {
        error = name + ": cannot read the configuration file: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool loadConfig(const std::string& path, HostConfig& config, std::string& error) {
    std::string text;
    if (path == kStandardStream) {
        if (!readConfigText(std::cin, kStandardInputName, text, error)) return false;
        return parseConfig(text, kStandardInputName, config, error);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a configuration file (give the JSON file itself)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open the configuration file: " + std::strerror(errno) +
                " (check the path given to --config)";
        return false;
    }
    if (!readConfigText(in, path, text, error)) return false;
    return parseConfig(text, path, config, error);
}

}  // namespace tools
