#include <gtest/gtest.h>

#include "Config.h"
#include "Model.h"

using namespace tools;

TEST(Config, ExampleDescribesTwoStationsAndTheirPolls) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(loadConfig(CAN_TULK_EXAMPLES "/two-stations.json", c, error)) << error;
    ASSERT_EQ(c.channels.size(), 1u);
    const ChannelConfig& ch = c.channels[0];
    EXPECT_EQ(ch.name, "can0");
    EXPECT_EQ(ch.id.toString(), "6e4eb430-8ba5-4142-84b1-d1bef9795b01");
    ASSERT_EQ(ch.devices.size(), 2u);
    EXPECT_EQ(ch.devices[0].params.at("站地址"), "1");
    EXPECT_EQ(ch.devices[0].items.size() + ch.devices[1].items.size(), 13u);
    EXPECT_EQ(ch.devices[1].packets.size(), 2u);
    const RegisterSpec& ramp = ch.devices[0].registers.at(0x11);
    EXPECT_EQ(ramp.value, 3300);
    EXPECT_EQ(ramp.ramp, 1);
    EXPECT_EQ(ch.devices[0].registers.at(0x12).value, -125);

    // The host objects point at each other as the plug-in expects.
    Model m(c);
    ASSERT_EQ(m.polls().size(), 3u);
    EXPECT_EQ(m.polls()[0].device->channel->devices.size(), 2u);
    const Point* limit = m.find("charge_limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->packet, m.polls()[0].packet);
    EXPECT_EQ(limit->replyId, 0xB0015u);  // ("写功能码" 30000 + 0x15) | 1 << 19
    EXPECT_EQ(limit->item->rawMax, 1000);
}

TEST(Config, DefaultsFillWhatIsLeftOut) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseConfig(R"({"channels": [{"devices": [{"name": "d", "params": {"站地址": "3"},
        "items": [{"name": "a", "params": {}}, {"name": "b", "params": {}}]}]}]})",
                            "t.json", c, error))
        << error;
    const DeviceConfig& d = c.channels[0].devices[0];
    EXPECT_EQ(c.channels[0].name, "can0");
    ASSERT_EQ(d.packets.size(), 1u);  // one packet with every item
    EXPECT_EQ(d.packets[0].size(), 2u);
    EXPECT_NE(d.items[0].uuid.toString(), d.items[1].uuid.toString());
}

// Each mistake is reported with the file, the place and what is wrong.
TEST(Config, MistakesNameFilePlaceAndProblem) {
    const std::string item = R"({"name": "soc", "params": {"起始地址": "10"}})";
    auto with = [](const std::string& items, const std::string& extra = "") {
        return R"({"channels": [{"devices": [{"name": "bms1", "params": {"站地址": "1"}, "items": [)" +
               items + "]" + extra + "}]}]}";
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\n  \"channels\": [\n    {,}\n  ]\n}", "t.json:3:6: syntax error"},
        {"", "t.json:1:1:"},
        {"[]", "t.json: /: must be an object, not an array"},
        {"{}", "t.json: /: missing \"channels\""},
        {R"({"channels": []})", "t.json: /channels: needs at least one channel"},
        {R"({"chanels": []})", "t.json: /chanels: unknown key \"chanels\""},
        {with(R"({"name": "soc", "params": {"起始地址": "1G"}})"),
         "t.json: /channels/0/devices/0/items/0/params/起始地址: item \"soc\": \"起始地址\" must be "
         "a hexadecimal text"},
        {with(R"({"name": "soc", "params": {"起始地址": 16}})"),
         "/items/0/params/起始地址: must be a text, not a number"},
        {with(R"({"name": "soc", "params": {"数据类型": "F"}})"), "\"数据类型\" must be \"I\", \"UI\" or \"B\""},
        {with(R"({"name": "soc", "params": {"字节序": "ab"}})"), "\"字节序\" must be \"BA\" or \"AB\""},
        {with(R"({"name": "soc", "params": {"数据类型": "B", "位地址": "3"}})"), "START.COUNT"},
        {with(R"({"name": "soc", "params": {"数据类型": "B"}})"), "needs \"位地址\""},
        {with(R"({"name": "soc", "params": {"读写类型": "ro"}})"), "\"RO\" or \"RW\""},
        {with(R"({"name": "soc", "params": {"起始地扯": "10"}})"), "unknown key \"起始地扯\""},
        {with(R"({"name": "soc", "raw": [0], "params": {}})"), "/items/0/raw: \"raw\" must be [LOW, HIGH]"},
        {with(R"({"name": "soc", "uuid": "xyz", "params": {}})"), "/items/0/uuid: must be a UUID text"},
        {with(item + "," + item), "/items/1/name: item name \"soc\" is used twice"},
        {with(item, R"(, "packets": [["soc", "voltage"]])"), "/packets/0/1: no item \"voltage\" in device \"bms1\""},
        {with(item, R"(, "packets": [[]])"), "/packets/0: a packet needs at least one item"},
        {with(item, R"(, "registers": {"10": 70000})"), "/registers/10: a register value must lie in -32768..65535"},
        {with(item, R"(, "registers": {"1X": 1})"), "/registers/1X: register address \"1X\" must be a hexadecimal"},
        {with(item, R"(, "registers": {"10": {"value": 5, "ramp": 1, "min": 10, "max": 20}})"),
         "\"value\" lies outside"},
        {R"({"channels": [{"devices": [{"name": "a", "params": {"站地址": "1"}, "items": []},
                                      {"name": "b", "params": {"站地址": "01"}, "items": []}]}]})",
         "/channels/0/devices/1/params/站地址: station 1 is configured twice"},
        {R"({"channels": [{"devices": [{"name": "a", "params": {}, "items": []}]}]})",
         "/channels/0/devices/0/params: missing \"站地址\""},
    };
    for (const auto& c : cases) {
        HostConfig config;
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, "t.json", config, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n gave: " << error;
    }
}

TEST(Config, MissingFileIsNamed) {
    HostConfig c;
    std::string error;
    EXPECT_FALSE(loadConfig("/nonexistent/x.json", c, error));
    EXPECT_EQ(error.find("/nonexistent/x.json: cannot open"), 0u) << error;
}

TEST(Config, UuidText) {
    ObjId id;
    ASSERT_TRUE(parseUuid("6e4eb430-8ba5-4142-84b1-d1bef9795bec", id));
    EXPECT_EQ(id.toString(), "6e4eb430-8ba5-4142-84b1-d1bef9795bec");
    EXPECT_EQ(id.data4[7], 0xec);
    EXPECT_FALSE(parseUuid("6e4eb430-8ba5-4142-84b1-d1bef9795be", id));
    EXPECT_FALSE(parseUuid("6e4eb430x8ba5-4142-84b1-d1bef9795bec", id));
}
