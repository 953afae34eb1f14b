/*
 * Turns JSON text into a HostConfig and checks what is accepted, refused or warned about, and in
 * which words. Two of the tables start from one small valid document: applied edits a copy at JSON
 * pointers and returns it as text, then parseError or verdict reduces the outcome to a single
 * string that must contain the row's expected part. verdict goes further than parseError, adding
 * the limits of the simulated stations and the warnings. The remaining tests cover mistakes in the
 * raw text, unusable files, UUID parsing, and the example file, which is also followed through
 * Model.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/Config.h"
#include "tools/Model.h"
#include "tools/PollCheck.h"
#include "tools/Stations.h"

using namespace tools;
using nlohmann::json;

TEST(Config, ExampleDescribesTwoStationsAndTheirPolls) {
    HostConfig c;
    std::string error;
    // CAN_TULK_EXAMPLES has to expand to a string literal, because it is joined to the file name
    // at compile time.
    ASSERT_TRUE(loadConfig(CAN_TULK_EXAMPLES "/two-stations.json", c, error)) << error;
    // Sizes are asserted before indexing: a failed EXPECT would carry on and read past the end of
    // the vector.
    ASSERT_EQ(c.channels.size(), 1u);
    const ChannelConfig& ch = c.channels[0];
    EXPECT_EQ(ch.name, "can0");
    EXPECT_EQ(ch.id.toString(), "6e4eb430-8ba5-4142-84b1-d1bef9795b01");
    ASSERT_EQ(ch.devices.size(), 2u);
    EXPECT_EQ(ch.devices[0].params.at("站地址"), "1");
    EXPECT_EQ(ch.devices[0].items.size() + ch.devices[1].items.size(), 13u);
    EXPECT_EQ(ch.devices[1].packets.size(), 2u);
    // The map is keyed by the register number, while the JSON writes addresses as hexadecimal
    // text. at() throws if the register is absent, which fails the test.
    const RegisterSpec& ramp = ch.devices[0].registers.at(0x11);
    EXPECT_EQ(ramp.value, 3300);
    EXPECT_EQ(ramp.ramp, 1);
    // Negative values stay signed here: -125, not its 16-bit form 65411.
    EXPECT_EQ(ch.devices[0].registers.at(0x12).value, -125);

    // The host objects point at each other as the plug-in expects.
    Model m(c);
    // Three polls for two devices, since the second device has two packets.
    ASSERT_EQ(m.polls().size(), 3u);
    // Goes from a poll up to its channel and down again, so a device that lost its channel, or a
    // channel that lost a device, shows here.
    EXPECT_EQ(m.polls()[0].device->channel->devices.size(), 2u);
    const Point* limit = m.find("charge_limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->packet, m.polls()[0].packet);
    // The code text counts as hexadecimal: 0x30000 + 0x15 is 0x30015, and bit 19 (0x80000) turns
    // that into 0xB0015.
    EXPECT_EQ(limit->replyId, 0xB0015u);  // ("写功能码" 30000 + 0x15) | 1 << 19
    EXPECT_EQ(limit->item->rawMax, 1000);
}

namespace {

// One channel, one station, one point with everything it needs; each case below breaks it
// in one place.
json validDocument() {
    // The second device has no items but must stay, because verdict refuses a configuration
    // without station 2. Neither device gives "packets", so soc is read by the implied packet,
    // which the messages call "the packet of every item". The register key "10" is hexadecimal and
    // matches the address of soc.
    return json::parse(R"({"channels": [{"id": "6e4eb430-8ba5-4142-84b1-d1bef9795b01", "devices": [
        {"name": "bms1", "params": {"站地址": "1"},
         "items": [{"name": "soc", "uuid": "0a000001-0000-4000-8000-000000000001",
                    "raw": [0, 1000], "eng": [0, 100],
                    "params": {"功能码": "30000", "写功能码": "30000", "起始地址": "10",
                               "数据类型": "I", "字节序": "BA"}}],
         "registers": {"10": 523}},
        {"name": "bms2", "params": {"站地址": "2"}, "items": []}]}]})");
}

// Pointers into validDocument. They aim the edits and also form the place expected in the
// messages, so they must follow if the item or device moves within that document.
const char* const kItem = "/channels/0/devices/0/items/0";
const char* const kParams = "/channels/0/devices/0/items/0/params";
const char* const kDevice = "/channels/0/devices/0";

// One change to the document: the value is set at the pointer, whether or not something was there,
// or the element is deleted when the value is removed().
struct Edit {
    std::string pointer;
    json value;  // discarded: remove the key
};

// A discarded value means deletion, which leaves null free to be written as an ordinary JSON
// value.
json removed() { return json(json::value_t::discarded); }

// Applies the edits in order to a fresh document, so rows stay independent. The result is text,
// because the parser under test reads text. A pointer's parent must exist already, or at() throws.
// An index one past the end appends: "/channels/1" adds a second channel to the single one.
std::string applied(const std::vector<Edit>& edits) {
    json doc = validDocument();
    for (const Edit& e : edits) {
        const json::json_pointer at(e.pointer);
        json& parent = doc.at(at.parent_pointer());
        // Arrays erase by number and objects by key, so the last part of the pointer is converted
        // first: for "/channels/0/devices/1" the parent is the devices array and "1" becomes index
        // 1. Erasing from an array by text would throw.
        if (e.value.is_discarded() && parent.is_array())
            parent.erase(std::stoul(at.back()));
        else if (e.value.is_discarded())
            parent.erase(at.back());
        else
            doc[at] = e.value;
    }
    return doc.dump();
}

// Success becomes the text "(accepted)", so a mistake that slips through fails the row's
// comparison and shows up in its output. Warnings are dropped here; verdict reports them.
std::string parseError(const std::string& text) {
    HostConfig config;
    std::string error;
    if (parseConfig(text, "t.json", config, error)) return "(accepted)";
    return error;
}

}  // namespace

// The tables of edits depend on this: were the base document itself refused, a row could fail, or
// even match, for a reason that has nothing to do with its edit.
TEST(Config, ValidDocumentOfTheTableIsAccepted) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseConfig(validDocument().dump(), "t.json", c, error)) << error;
    const DeviceConfig& d = c.channels[0].devices[0];
    EXPECT_EQ(c.channels[0].name, "can0");  // the default name
    ASSERT_EQ(d.packets.size(), 1u);        // one packet with every item, by default
    EXPECT_EQ(d.packets[0].size(), 1u);
}

// Each mistake is reported with the file, the place and what is wrong, and nothing loads.
TEST(Config, MistakesNameFilePlaceAndProblem) {
    // Has its own name but the UUID of soc, so the clash of ids is what gets reported; the row
    // that copies soc whole meets the name check instead. Its params hold just an address, so the
    // clash must also be found before the missing parameters.
    const json secondSoc = json::parse(R"({"name": "soc3", "uuid": "0a000001-0000-4000-8000-000000000001",
        "raw": [0, 1], "eng": [0, 1], "params": {"起始地址": "11"}})");
    // "01" and "1" are the same station: the numbers are compared, not the texts.
    const json secondDevice = json::parse(R"({"name": "bms2", "params": {"站地址": "01"}, "items": []})");
    const json secondChannel = json::parse(
        R"({"name": "can1", "id": "6e4eb430-8ba5-4142-84b1-d1bef9795b01", "devices": [
            {"name": "bms9", "params": {"站地址": "9"}, "items": []}]})");
    // Rows built on these two prefixes also pin the file name and the full place, not just the
    // wording.
    const std::string p = std::string("t.json: ") + kParams;
    const std::string item = std::string("t.json: ") + kItem;
    struct Case {
        // Some mistakes need two edits: "位地址" matters for data type "B", so those rows change the
        // type first. "14.4" then starts at bit 14 and takes four bits, up to bit 17, past the
        // last bit of a 16-bit register.
        std::vector<Edit> edits;
        // Numbers in the expected texts follow from the hexadecimal reading: station "1000" is
        // 4096, and address "10000" is one above FFFF. The register range -32768..65535 takes in
        // both the signed and the unsigned reading of 16 bits.
        std::string error;
    } cases[] = {
        {{{"/chanels", json::array()}}, "t.json: /chanels: unknown key \"chanels\""},
        {{{"/channels", json::array()}}, "t.json: /channels: needs at least one channel"},
        {{{"/channels/0/id", removed()}}, "t.json: /channels/0: missing \"id\" (channel \"can0\": its UUID"},
        {{{"/channels/1", secondChannel}},
         "t.json: /channels/1/id: channel \"can1\": \"6e4eb430-8ba5-4142-84b1-d1bef9795b01\" is already the id "
         "of channel \"can0\""},
        {{{"/channels/0/devices", json::array()}}, "t.json: /channels/0/devices: channel \"can0\" needs at least one device"},
        {{{"/channels/0/devices/0/params/站地址", removed()}}, "/channels/0/devices/0/params: missing \"站地址\""},
        {{{"/channels/0/devices/0/params/站地址", "1000"}},
         "/params/站地址: device \"bms1\": \"站地址\" \"1000\": the plug-in allocates stations 1 and 2 only, so "
         "station 4096 would never be allocated"},
        {{{"/channels/0/devices/1", secondDevice}}, "/channels/0/devices/1/params/站地址: station 1 is configured twice"},
        {{{std::string(kParams) + "/起始地址", "1G"}},
         p + "/起始地址: item \"soc\": \"起始地址\" must be a hexadecimal text"},
        {{{std::string(kParams) + "/起始地址", 16}}, p + "/起始地址: must be a text, not a number"},
        {{{std::string(kParams) + "/起始地址", removed()}}, p + ": item \"soc\": missing \"起始地址\", the register address"},
        {{{std::string(kParams) + "/起始地址", "10000"}}, "\"起始地址\" must be a register address from 0 to FFFF, not \"10000\""},
        {{{std::string(kParams) + "/数据类型", "F"}}, "\"数据类型\" must be \"I\", \"UI\" or \"B\""},
        {{{std::string(kParams) + "/字节序", "ab"}}, "\"字节序\" must be \"BA\" or \"AB\""},
        {{{std::string(kParams) + "/数据类型", "B"}, {std::string(kParams) + "/位地址", "3"}}, "START.COUNT"},
        {{{std::string(kParams) + "/数据类型", "B"}}, p + ": item \"soc\": data type \"B\" needs \"位地址\""},
        {{{std::string(kParams) + "/数据类型", "B"}, {std::string(kParams) + "/位地址", "14.4"}},
         p + "/位地址: item \"soc\": \"位地址\" \"14.4\" reaches past bit 15"},
        {{{std::string(kParams) + "/数据类型", "B"}, {std::string(kParams) + "/位地址", "2.0"}},
         "\"位地址\" \"2.0\" takes no bit"},
        {{{std::string(kParams) + "/读写类型", "ro"}}, "\"RO\" or \"RW\""},
        {{{std::string(kParams) + "/起始地扯", "10"}}, "unknown key \"起始地扯\""},
        {{{std::string(kItem) + "/raw", json::array({0})}}, item + "/raw: \"raw\" must be [LOW, HIGH]"},
        {{{std::string(kItem) + "/raw", json::array({5, 5})}}, item + "/raw: item \"soc\": \"raw\" LOW and HIGH must differ"},
        {{{std::string(kItem) + "/raw", removed()}}, item + ": missing \"raw\""},
        {{{std::string(kItem) + "/eng", removed()}}, item + ": missing \"eng\" (item \"soc\": the engineering range"},
        {{{std::string(kItem) + "/uuid", "xyz"}}, item + "/uuid: must be a UUID text"},
        {{{std::string(kItem) + "/uuid", removed()}}, item + ": missing \"uuid\""},
        {{{"/channels/0/devices/0/items/1", secondSoc}},
         "/items/1/uuid: item \"soc3\": \"0a000001-0000-4000-8000-000000000001\" is already the id of item \"soc\""},
        {{{"/channels/0/devices/0/items/1", validDocument()[json::json_pointer(kItem)]}},
         "/items/1/name: item name \"soc\" is used twice"},
        {{{std::string(kDevice) + "/packets", json::parse(R"([["soc", "voltage"]])")}},
         "/packets/0/1: no item \"voltage\" in device \"bms1\""},
        {{{std::string(kDevice) + "/packets", json::parse("[[]]")}}, "/packets/0: a packet needs at least one item"},
        {{{std::string(kDevice) + "/registers/10", 70000}},
         "/registers/10: a register value must lie in -32768..65535, not 70000"},
        {{{std::string(kDevice) + "/registers/10", 523.7}},
         "/registers/10: a register value must be a whole number, not 523.7"},
        {{{std::string(kDevice) + "/registers/10", "523"}}, "a register must be a number or {\"value\": ...}, not \"523\""},
        // Read as a signed number it would wrap to -1 and pass.
        {{{std::string(kDevice) + "/registers/10", json(18446744073709551615ULL)}},
         "must lie in -32768..65535, not 18446744073709551615"},
        {{{std::string(kDevice) + "/registers/1X", 1}}, "/registers/1X: register address \"1X\" must be a hexadecimal"},
        {{{std::string(kDevice) + "/registers/10", json::parse(R"({"value": 5, "ramp": 1, "min": 10, "max": 20})")}},
         "\"value\" lies outside"},
    };
    for (const auto& c : cases) {
        // Kept in a variable so that a failing row can print the exact document that gave the
        // message.
        const std::string text = applied(c.edits);
        const std::string error = parseError(text);
        EXPECT_NE(error.find(c.error), std::string::npos) << text << "\n gave: " << error;
    }
}

namespace {

// A point of bms1 for the cases below: read code 30000, its value under 写功能码 30000.
json point(const std::string& name, int n, const std::string& address, const json& changes = json::object()) {
    // A UUID text has 36 characters, so it fits with its ending NUL. %012d fills the last group,
    // so different numbers give different ids; 1 belongs to soc in the base document, which is why
    // the rows count from 2.
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "0a000001-0000-4000-8000-%012d", n);
    // A braced list becomes an object when its elements are pairs that begin with a text, and an
    // array otherwise; so {0, 1} stays the two-number array that "raw" and "eng" need.
    json p = {{"name", name}, {"uuid", uuid}, {"raw", {0, 1}}, {"eng", {0, 1}},
              {"params", {{"功能码", "30000"}, {"写功能码", "30000"}, {"起始地址", address},
                          {"数据类型", "I"}, {"字节序", "BA"}}}};
    // The changes reach "params" alone, not the name or the ranges. Null deletes a key here,
    // unlike in an Edit, because nullptr can be written straight into the braces of a table row.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null())
            p["params"].erase(it.key());
        else
            p["params"][it.key()] = it.value();
    }
    return p;
}

// What the host and the simulated stations make of a configuration: the refusal, or the
// warnings one per line, or "(accepted)".
std::string verdict(const std::string& text) {
    // The steps run from refusal to warning: the later checks need a parsed configuration, and
    // warnings are reported when nothing was refused. A row that expects a warning therefore also
    // shows that the configuration stays usable.
    HostConfig config;
    std::string error;
    if (!parseConfig(text, "t.json", config, error)) return error;
    // The limit concerns the span a packet reads, not its number of points: two points at 0x10 and
    // 0xC8 span 200 - 16 + 1 = 185 registers, above 128. From 0x0 to 0xFFFF it is 65536, which
    // wraps to 0 in a 16-bit count.
    const std::string tooLong = readSizeProblem(config, Stations::kMaxRegisters, "the simulated stations answer at most 128");
    if (!tooLong.empty()) return tooLong;
    // Like the check before it, this one returns an empty text when it has no objection.
    const std::string unallocated = simulatedAllocationProblem(config);
    if (!unallocated.empty()) return unallocated;
    std::string warnings;
    // The newline goes between warnings only. Rows search for a part of the result, so a further
    // warning beside the expected one does not fail them.
    for (const std::string& w : config.warnings) warnings += (warnings.empty() ? "" : "\n") + w;
    return warnings.empty() ? "(accepted)" : warnings;
}

}  // namespace

// What the plug-in can never poll or store is refused; what can never receive a value while
// the rest works is a warning. Each message names the place and the reason.
TEST(Config, WhatCanNeverWorkIsRefusedOrWarnedAbout) {
    // "/1" after items appends a point behind soc. The base document has no "packets", so setting
    // that pointer creates the key and replaces the implied packet.
    const std::string items = std::string(kDevice) + "/items";
    const std::string packets = std::string(kDevice) + "/packets";
    const std::string d = std::string("t.json: ") + kDevice;
    // Goes first in its packet, with the readable soc behind it: the packet is refused all the
    // same, because its first point decides the function code of the request.
    const json writePoint = point("limit", 2, "11", {{"功能码", "60000"}});
    struct Case {
        // In the rows with "mid", the packet names soc at 0x10 and top at 0x12, so the read covers
        // 0x11 as well. A point there gets its value without being listed, provided its "写功能码"
        // equals the packet's read code 30000; with 20000 it draws a warning.
        std::vector<Edit> edits;
        std::string verdict;  // a part of it
    } cases[] = {
        // Refused: never sent, never polled, never allocated, never stored.
        {{{items + "/1", writePoint}, {packets, json::parse(R"([["limit", "soc"]])")}},
         d + "/packets/0/0: packet 0 of device \"bms1\": its first point \"limit\" has \"功能码\" \"60000\" "
             "(function code 6), not a read code, so the plug-in builds no read request and the packet is never sent"},
        {{{std::string(kParams) + "/功能码", removed()}},
         d + "/items/0/params: the packet of every item of device \"bms1\" (it gives no \"packets\"): its first point "
             "\"soc\" has no \"功能码\" (function code 0)"},
        {{{packets, json::array()}},
         d + "/packets: device \"bms1\" has 1 item but no packet, so it is never polled"},
        {{{std::string(kDevice) + "/params/站地址", "3"}},
         d + "/params/站地址: device \"bms1\": \"站地址\" \"3\": the plug-in allocates stations 1 and 2 only"},
        {{{std::string(kDevice) + "/params/站地址", "0"}}, "so station 0 would never be allocated"},
        {{{"/channels/0/devices/1/params/站地址", "1"}}, "station 1 is configured twice"},
        {{{"/channels/0/devices/1", removed()}},
         "t.json: /channels: no device has \"站地址\" \"2\": the plug-in polls nothing before station 1 and then "
         "station 2 have answered"},
        {{{std::string(kParams) + "/字节序", removed()}},
         d + "/items/0/params: item \"soc\": data type \"I\" needs \"字节序\" \"BA\" or \"AB\": without it the "
             "plug-in stores no value"},
        {{{std::string(kParams) + "/字节序", removed()}, {std::string(kParams) + "/数据类型", "UI"}},
         "data type \"UI\" needs \"字节序\""},
        {{{std::string(kParams) + "/字节序", "CD"}}, "\"字节序\" must be \"BA\" or \"AB\", not \"CD\""},
        {{{std::string(kParams) + "/数据类型", removed()}},
         "item \"soc\": missing \"数据类型\" (\"I\", \"UI\" or \"B\"): the plug-in stores no value"},
        {{{std::string(kParams) + "/数据类型", "B"}, {std::string(kParams) + "/位地址", "3-2"}}, "START.COUNT"},
        {{{items + "/1", point("far", 2, "C8")}},
         d + ": the packet of every item of device \"bms1\" (it gives no \"packets\") reads registers 0x10 to 0xC8, "
             "185 of them; the simulated stations answer at most 128: split it into packets of at most 128 registers"},
        {{{std::string(kParams) + "/起始地址", "0"}, {items + "/1", point("far", 2, "FFFF")}},
         "reads registers 0x0 to 0xFFFF, 65536 of them, more than the 16 bits of a read request's count hold, so "
         "it would ask for 0"},
        // Warned about: the rest works.
        {{{items + "/1", point("limit", 2, "11", {{"写功能码", "60000"}})}},
         d + "/items/1/params/写功能码: item \"limit\": the reply to the packet of every item of device \"bms1\" (it "
             "gives no \"packets\") carries its register 0x11 under the read code \"30000\", but its \"写功能码\" is "
             "\"60000\": it never receives a value"},
        {{{items + "/1", point("limit", 2, "11", {{"写功能码", nullptr}})}},
         d + "/items/1/params: item \"limit\": the reply to the packet of every item of device \"bms1\" (it gives no "
             "\"packets\") carries its register 0x11 under the read code \"30000\", but it has no \"写功能码\""},
        {{{items + "/1", point("far", 2, "40")}, {packets, json::parse(R"([["soc"]])")}},
         d + "/items/1: item \"far\" is in no packet, and no packet of device \"bms1\" reads its register 0x40: it "
             "never receives a value"},
        {{{items + "/1", point("mid", 2, "11", {{"写功能码", "20000"}})}, {items + "/2", point("top", 3, "12")},
          {packets, json::parse(R"([["soc", "top"]])")}},
         d + "/items/1: item \"mid\" is in no packet; the reply to packet 0 of device \"bms1\" carries its register "
             "0x11 under the read code \"30000\", but its \"写功能码\" is \"20000\""},
        // In no packet, but inside one's range: the reply carries its register all the same.
        {{{items + "/1", point("mid", 2, "11")}, {items + "/2", point("top", 3, "12")},
          {packets, json::parse(R"([["soc", "top"]])")}},
         "(accepted)"},
        {{{packets, json::parse(R"([["soc", "soc"]])")}},
         d + "/packets/0/1: packet 0 of device \"bms1\" lists item \"soc\" twice; the second changes nothing"},
        {{{packets, json::parse(R"([["soc"], ["soc"]])")}},
         d + "/packets/1/0: item \"soc\" is in packet 0 of device \"bms1\" and in packet 1: both polls read its "
             "register, so it is updated twice per cycle"},
        {{{std::string(kParams) + "/位地址", "3.2"}},
         d + "/items/0/params/位地址: item \"soc\": \"位地址\" \"3.2\" is read for data type \"B\" only; this \"I\" "
             "point takes the whole register"},
    };
    for (const auto& c : cases) {
        const std::string text = applied(c.edits);
        const std::string got = verdict(text);
        EXPECT_NE(got.find(c.verdict), std::string::npos) << text << "\n gave: " << got;
    }
    // Shows that the unedited document draws neither refusal nor warning, so what a row reports
    // comes from its edits.
    EXPECT_EQ(verdict(validDocument().dump()), "(accepted)");
    HostConfig example;
    std::string error;
    ASSERT_TRUE(loadConfig(CAN_TULK_EXAMPLES "/two-stations.json", example, error)) << error;
    // The streamed part is evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(example.warnings.empty()) << example.warnings.front();
}

// Mistakes in the text itself, with the line and column where they are.
TEST(Config, TextMistakesNameLineAndColumn) {
    // Lines and columns count from 1. In the first row the third line has four spaces and a brace,
    // so the stray comma is at column 6. For a repeated key the position is the opening quote of
    // the second one.
    struct Case {
        // A std::string with an explicit length, as two rows contain NUL bytes at which a plain C
        // string would end. One of them begins with a byte order mark and is named as UTF-16; the
        // other has none and is reported for its NUL bytes.
        std::string text;
        std::string error;
    } cases[] = {
        {"{\n  \"channels\": [\n    {,}\n  ]\n}", "t.json:3:6: syntax error"},
        {"", "t.json:1:1:"},
        {"[]", "t.json: /: must be an object, not an array"},
        {"{}", "t.json: /: missing \"channels\""},
        // The parser alone would keep the second "起始地址" and drop the first without a word.
        {"{\"channels\": [{\"devices\": [{\"items\": [{\"params\": {\"起始地址\": \"10\",\n"
         "    \"起始地址\": \"11\"}}]}]}]}",
         "t.json:2:5: /channels/0/devices/0/items/0/params/起始地址: the key \"起始地址\" is given twice"},
        {"{\"channels\": [], \"a\": {\"b\": 1}, \"a\": 2}", "t.json:1:33: /a: the key \"a\" is given twice"},
        {"{\"x\": {\"k\\\"\": 1, \"k\\\"\": 2}}", "t.json:1:18: /x/k\": the key \"k\"\" is given twice"},
        {std::string("\xFF\xFE{\0\"\0", 6), "t.json: is UTF-16 text"},
        {std::string("{\0\"\0c\0", 6), "t.json: holds NUL bytes"},
        {"{\"\xB5\xD8\xD6\xB7\": 1}", "(save the file as UTF-8; GBK or GB18030 text is not read)"},
        // Beyond a double: the parser refuses them after reading them whole.
        {"{\"channels\": [\n  {\"eng\": [0, 1e400]}]}", "t.json:2:15: the number 1e400 is too large for a double"},
        {"{\"raw\": [0, -1e309]}", "t.json:1:13: the number -1e309 is too large"},
        {"{\"registers\": {\"10\": 1e400}}", "t.json:1:22: the number 1e400 is too large"},
    };
    for (const auto& c : cases) {
        const std::string error = parseError(c.text);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n gave: " << error;
    }
    // The same key in two objects is no repetition.
    EXPECT_EQ(parseError(applied({{std::string(kDevice) + "/registers/10", json::parse(R"({"value": 5, "min": 0})")},
                                  {std::string(kDevice) + "/registers/11", json::parse(R"({"value": 6, "min": 0})")}})),
              "(accepted)");
}

// These inputs fail in loadConfig before there is any JSON to judge. The test needs a writable
// /tmp and a system that has /dev/zero.
TEST(Config, FilesThatAreNoConfigurationAreNamed) {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/can_tulk_config_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/utf16.json";
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before loadConfig opens it. The length 4 keeps the NUL and the brace after it.
    std::ofstream(path) << std::string("\xFE\xFF\0{", 4);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/nonexistent/x.json", "/nonexistent/x.json: cannot open the configuration file: No such file"},
        {dir, std::string(dir) + ": is a directory, not a configuration file"},
        {path, path + ": is UTF-16 text"},
        // Endless: refused after the limit instead of filling the memory.
        {"/dev/zero", "/dev/zero: holds more than 16 MiB"},
    };
    for (const auto& c : cases) {
        HostConfig config;
        std::string error;
        // EXPECT instead of ASSERT: a failing row must not leave the test before the directory is
        // removed below.
        EXPECT_FALSE(loadConfig(c.path, config, error));
        // Position 0, not just anywhere: the message has to begin with the path.
        EXPECT_EQ(error.find(c.error), 0u) << error;
    }
    // Takes utf16.json along with the directory, which rmdir would refuse to remove while it holds
    // a file.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A UUID must survive parsing and printing unchanged. The two refused texts are near misses: one
// is a digit short in the last group, the other has an x in place of the first hyphen.
TEST(Config, UuidText) {
    ObjId id;
    ASSERT_TRUE(parseUuid("6e4eb430-8ba5-4142-84b1-d1bef9795bec", id));
    EXPECT_EQ(id.toString(), "6e4eb430-8ba5-4142-84b1-d1bef9795bec");
    // The last array element holds the last two digits of the text, which fixes the byte order of
    // that part.
    EXPECT_EQ(id.data4[7], 0xec);
    EXPECT_FALSE(parseUuid("6e4eb430-8ba5-4142-84b1-d1bef9795be", id));
    EXPECT_FALSE(parseUuid("6e4eb430x8ba5-4142-84b1-d1bef9795bec", id));
}
