/*
 * Reads the host's JSON configuration from a file or standard input, checks it and builds a
 * HostConfig. loadConfig fetches the text under a size limit; parseConfig then walks down through
 * channels, devices, items and packets, handing each step the JSON path that its messages name.
 * The checks report through `wrong` and rely on it not returning; parseConfig catches ConfigError
 * and turns it into the caller's message. Names, ids and station numbers seen so far are shared
 * across the whole walk, so a duplicate is found even in another channel. The caller's HostConfig
 * is assigned only after every check has passed.
 */
#include "Config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "ConfigJson.h"
#include "JsonDocument.h"
#include "PollCheck.h"
#include "RegisterMap.h"
#include "StandardStreams.h"
#include "util/text/IntegerText.h"

namespace tools {

using namespace configjson;

namespace {

bool isDecText(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // The limit of five digits keeps std::stol from throwing in checkBitAddress, and the sum of
    // two such numbers still fits a long.
    return s.size() <= 5;
}

// The bits of one register, which a "位地址" must stay within.
constexpr int kRegisterBits = 16;

// Values under these keys are hexadecimal text, so "10" means register 16.
const std::set<std::string> kHexKeys = {"功能码", "写功能码", "起始地址"};
const std::set<std::string> kItemKeys = {"功能码", "写功能码", "帧类型", "起始地址",
                                         "数据类型", "字节序", "位地址", "读写类型"};

//   "位地址": "START.COUNT"   bits START .. START+COUNT-1 of the register, all within 0-15
void checkBitAddress(const std::string& value, const std::string& where, const std::string& who) {
    const size_t dot = value.find('.');
    // The split is at the first dot. In "1.2.3" the second part is "2.3", which fails the digit
    // test.
    if (dot == std::string::npos || !isDecText(value.substr(0, dot)) || !isDecText(value.substr(dot + 1)))
        wrong(where, who + " must be START.COUNT in decimal such as \"3.2\", not " + q(value));
    const long start = std::stol(value.substr(0, dot));
    const long count = std::stol(value.substr(dot + 1));
    if (count < 1)
        wrong(where, who + " " + q(value) + " takes no bit: COUNT must be 1 or more");
    // "3.2" takes bits 3 and 4. "15.1" adds up to 16 and passes as the last bit alone, while
    // "15.2" adds up to 17 and is refused.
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
    // The first pass checks the values that are present; what is missing, alone or for a given
    // data type, is checked after the loop, because it depends on the complete set.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string where = child(path, it.key());
        const std::string key = it.key();
        const std::string value = text(it.value(), where);
        const std::string who = item + ": " + q(key);
        // Has to come before the range test below, so that read32 is given only text already
        // accepted as hexadecimal.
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
        // Values stay text in the map; hexParam converts one when a number is needed.
        params[key] = value;
    }
    if (!params.count("起始地址"))
        wrong(path, item + ": missing \"起始地址\", the register address (the plug-in would read register 0)");
    // The plug-in stores nothing for these: no type has no conversion, and "I" and "UI"
    // convert only in byte order "BA" or "AB".
    if (!params.count("数据类型"))
        wrong(path, item + ": missing \"数据类型\" (\"I\", \"UI\" or \"B\"): the plug-in stores no value for a "
                           "point without one");
    // operator[] would insert an empty entry for a missing key; the check above makes sure the key
    // is there.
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
    // Just the shape is checked, not which number is larger. The one further condition, that the
    // ends of "raw" differ, is in item().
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
    // emplace leaves an existing entry alone, so on a clash `done.first` still points at the first
    // holder, which the message names. The key is the parsed id printed again rather than the text
    // from the file, so the same UUID in upper and lower case counts as one.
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
    // Kept apart from `uuids`: a channel and an item may carry the same UUID, two channels may
    // not.
    IdOwners channelIds;
};

ItemConfig item(const json& it, const std::string& at, Seen& seen) {
    expectType(it, at, json::value_t::object, "an object");
    onlyKeys(it, at, {"name", "uuid", "raw", "eng", "params"});
    ItemConfig item;
    // The name is read first because the messages for the other fields identify the item by it.
    item.name = text(need(it, at, "name"), child(at, "name"));
    if (item.name.empty()) wrong(child(at, "name"), "an item name must not be empty");
    // `seen` covers the whole file, so two devices cannot both have an item of the same name.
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

// A device's "packets": each a list of the names of its items, polled together.
std::vector<std::vector<size_t>> packets(const json& packets, const std::string& kp, const std::string& deviceName,
                                         const std::map<std::string, size_t>& byName) {
    // Item names become positions in the device's item list, in the order written. With items a,
    // b, c the packet ["c", "a"] gives {2, 0}.
    std::vector<std::vector<size_t>> lists;
    expectType(packets, kp, json::value_t::array, "an array");
    for (size_t p = 0; p < packets.size(); ++p) {
        const std::string at = child(kp, p);
        expectType(packets[p], at, json::value_t::array, "an array of item names");
        if (packets[p].empty()) wrong(at, "a packet needs at least one item");
        std::vector<size_t> members;
        for (size_t k = 0; k < packets[p].size(); ++k) {
            const std::string name = text(packets[p][k], child(at, k));
            // `byName` holds the items of this device alone, so a packet cannot name an item of
            // another one.
            auto found = byName.find(name);
            if (found == byName.end())
                wrong(child(at, k), "no item " + q(name) + " in device " + q(deviceName));
            members.push_back(found->second);
        }
        lists.push_back(members);
    }
    return lists;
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
    // The converted number is tested, not the text. Together with the duplicate check in channel()
    // this limits a file to two devices over all its channels.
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
        // Each pass appends exactly one item or ends the whole walk, so `i` is also the item's
        // position in `d.items`. Packets are read after this loop because their names are looked
        // up here.
        byName[d.items.back().name] = i;
    }

    // Remembers whether the file chose the packets itself, since afterwards the default packet
    // below looks the same as a written one.
    d.packetsGiven = v.contains("packets");
    if (d.packetsGiven) {
        d.packets = packets(v["packets"], child(path, "packets"), d.name, byName);
    } else if (!d.items.empty()) {
        // Without "packets" the items form one packet in file order: three items give {0, 1, 2}. A
        // device with neither items nor packets gets none.
        std::vector<size_t> all;
        for (size_t i = 0; i < d.items.size(); ++i) all.push_back(i);
        d.packets.push_back(all);
    }

    if (v.contains("registers")) d.registers = registerMap(v["registers"], child(path, "registers"));
    return d;
}

ChannelConfig channel(const json& ch, const std::string& at, size_t index, Seen& seen,
                      std::set<int32_t>& stations) {
    expectType(ch, at, json::value_t::object, "an object");
    onlyKeys(ch, at, {"name", "id", "devices"});
    ChannelConfig channel;
    // The default name uses the channel's position in the file, counting named channels too: an
    // unnamed third channel becomes can2.
    channel.name = ch.contains("name") ? text(ch["name"], child(at, "name")) : "can" + std::to_string(index);
    // In a candump log line the interface name ends at the first space, so a name containing one
    // would not be read back whole.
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
        // `stations` belongs to the whole file, so a station number cannot return under another
        // channel either.
        if (!stations.insert(st).second)
            wrong(child(child(dat, "params"), "站地址"), "station " + std::to_string(st) + " is configured twice");
    }
    return channel;
}

}  // namespace

// The whole shape, 8-4-4-4-12 hexadecimal digits with dashes between, is checked before anything
// is stored, so `id` is unchanged on failure.
bool parseUuid(const std::string& s, ObjId& id) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    // The digits have been checked and `n` is at most 8, so stoul neither throws nor exceeds 32
    // bits.
    auto hex = [&](size_t pos, size_t n) {
        return uint32_t(std::stoul(s.substr(pos, n), nullptr, 16));
    };
    id.data1 = hex(0, 8);
    id.data2 = uint16_t(hex(9, 4));
    id.data3 = uint16_t(hex(14, 4));
    // `data4` spans two groups: two bytes from the fourth, then, past the dash at 23, six from the
    // last. For 6e4eb430-8ba5-4142-84b1-d1bef9795bec it starts 84 b1 d1.
    id.data4[0] = uint8_t(hex(19, 2));
    id.data4[1] = uint8_t(hex(21, 2));
    for (size_t k = 0; k < 6; ++k) id.data4[2 + k] = uint8_t(hex(24 + 2 * k, 2));
    return true;
}

// A missing key gives 0, the same as a written "0", so a caller that must tell them apart has to
// look in the map itself. "30000" gives 0x30000.
int32_t hexParam(const std::map<std::string, std::string>& params, const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? 0 : inttext::read32(it->second.c_str(), 16);
}

bool parseConfig(const std::string& input, const std::string& path, HostConfig& config,
                 std::string& error) {
    json root;
    if (!parseJsonDocument(input, path, root, error)) return false;

    try {
        // Filled in place of `config`, so a refusal halfway leaves the caller's configuration as
        // it was.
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
        // Runs on the finished configuration, after each device has its packets, including default
        // ones. A refusal leaves by the same route as the other faults; warnings are only
        // collected and do not stop loading.
        if (!checkPolls(c, refusal, warnings)) wrong(refusal.where, refusal.what);
        for (const PollFinding& w : warnings) c.warnings.push_back(path + ": " + w.where + ": " + w.what);
        config = c;
        return true;
    } catch (const ConfigError& e) {
        // An empty path stands for the document's root and is shown as "/".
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
    // The last, short block makes read fail although it delivered bytes, so gcount decides instead
    // of the stream's state: 70000 bytes arrive as 65536 and then 4464. The next read delivers
    // nothing and ends the loop.
    while (in.read(buf, sizeof buf), in.gcount() > 0) {
        text.append(buf, size_t(in.gcount()));
        // Tested after appending, so `text` can exceed the limit by at most one buffer before
        // reading stops.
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
    // Reaching the end of the input sets the end and fail flags but not this one, so a normal
    // finish is not taken for a read error.
    if (in.bad()) {
        error = name + ": cannot read the configuration file: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool loadConfig(const std::string& path, HostConfig& config, std::string& error) {
    std::string text;
    // The name for standard input replaces the path in messages and in the stored configuration.
    if (path == kStandardStream) {
        if (!readConfigText(std::cin, kStandardInputName, text, error)) return false;
        return parseConfig(text, kStandardInputName, config, error);
    }
    struct stat st;
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // asked about beforehand. When stat itself fails, the open below reports the reason.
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
