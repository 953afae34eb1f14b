// Number texts, frame layout helpers, item parameters and the register range of a packet.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "service/impl/Frame.h"
#include "service/impl/NumberText.h"
#include "service/impl/ProtocolImpl.h"
#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/LogCapture.h"

namespace {

struct NumberCase {
    const char* text;
    int32_t value;
};

// The same results native and under qemu-arm, where long has 32 bits.
TEST(NumberText, HexadecimalAsOnTheController) {
    const NumberCase cases[] = {
        {"10", 0x10},
        {"1a", 0x1A},
        {"0x1A", 0x1A},
        {"0X1a", 0x1A},
        {" \t\n+1f", 0x1F},
        {"-1a", -0x1A},
        {"1G", 1},
        {"", 0},
        {"xyz", 0},
        {"0x", 0},
        {"- 5", 0},
        {"7FFFFFFF", INT32_MAX},
        {"80000000", INT32_MAX},
        {"FFFFFFFFFFFFFFFFFFFF", INT32_MAX},
        {"-80000000", INT32_MIN},
        {"-80000001", INT32_MIN},
        {"-0xFFFFFFFFFFFF", INT32_MIN},
    };
    for (const NumberCase& k : cases)
        EXPECT_EQ(parseHex32(k.text), k.value) << '"' << k.text << '"';
}

TEST(NumberText, DecimalAsOnTheController) {
    const NumberCase cases[] = {
        {"12", 12},
        {" -3x", -3},
        {"12.7", 12},
        {"+0", 0},
        {"", 0},
        {"abc", 0},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
    };
    for (const NumberCase& k : cases)
        EXPECT_EQ(parseDec32(k.text), k.value) << '"' << k.text << '"';
}

TEST(FrameLayout, BigEndianBytesAndIdentifiers) {
    Component c;
    EXPECT_EQ(c->retBigEndian(0x12345678u, 24), 0x12);
    EXPECT_EQ(c->retBigEndian(0x12345678u, 16), 0x34);
    EXPECT_EQ(c->retBigEndian(0x12345678u, 0), 0x78);
    const uint8_t buf[16] = {0x80, 0x01, 0x02, 0x03, 0,    0,    0,    0,
                             0,    0,    0,    0,    0x00, 0x0B, 0x00, 0x10};
    LogCapture log;
    EXPECT_EQ(c->getRealFrame(buf, 0), 0x80010203u);  // bit 31 stays: callers clear it
    EXPECT_EQ(c->getRealFrame(buf, 12), 0x000B0010u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"帧id:0x80010203", "帧id:0xb0010"}));
}

// The identifier forms agree while every parameter stays in its bits and part where one
// spills over; each use must keep its own form.
TEST(FrameLayout, IdentifierForms) {
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t address;
        int32_t station;
        uint32_t request;  // (code | station << 19) + address
        uint32_t point;    // (code + address) | station << 19
    };
    const Case cases[] = {
        {"in layout", 0x30000, 0x10, 1, 0x000B0010u, 0x000B0010u},
        {"station 0x7FF", 0x60000, 0xFFFF, 0x7FF, 0x3FFEFFFFu, 0x3FFEFFFFu},
        {"address above FFFF", 0x30000, 0x80000, 1, 0x00130000u, 0x000B0000u},
        {"code with low bits", 0x7FFFF, 0x1, 1, 0x00100000u, 0x00080000u},
        {"code over the station", 0x80000, 0x80000, 1, 0x00100000u, 0x00180000u},
        {"station of 13 bits", 0x30000, 0x10, 0x1001, 0x800B0010u, 0x800B0010u},
        {"station of 14 bits", 0x30000, 0x10, 0x2001, 0x000B0010u, 0x000B0010u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(frame::requestId(k.code, k.station, static_cast<int32_t>(k.address)), k.request);
        EXPECT_EQ(frame::registerId(k.code, k.address, k.station), k.point);
        EXPECT_EQ(frame::indexKey(k.code, false, k.address, k.station), k.point);
        EXPECT_EQ(frame::indexKey(k.code, true, k.address, k.station),
                  frame::registerId(k.code | 0x80000000u, k.address, k.station));
    }
    // The flag joins the code before the addition: a carry out of bit 31 drops it.
    EXPECT_EQ(frame::indexKey(0x7FFFFFFF, true, 0x80000001u, 0), 0x80000000u);
    EXPECT_EQ(frame::withoutFrameType(static_cast<int32_t>(0x800B0010u)), 0x000B0010);
}

TEST(FrameLayout, ExpectedReplyLength) {
    Component c;
    const std::pair<int32_t, int32_t> cases[] = {
        {1, 6},  {2, 8},   {3, 10},  {4, 12}, {5, 18}, {6, 20},   {7, 22},   {8, 24},
        {9, 30}, {12, 36}, {13, 42}, {0, 0},  {-1, 2}, {-4, -12}, {-5, -10},
    };
    for (const auto& k : cases) EXPECT_EQ(c->getRealValidLen(k.first), k.second) << k.first;

    LogCapture log;
    c->getRealValidLen(4);
    c->getRealValidLen(5);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"寄存器数量小于等于4个，计算得出合法数据长度:12",
                                        "寄存器请求数量:5,回复帧长度:18"}));
}

TEST(ItemParams, LookupsReadWithoutAddingKeys) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    Item& it = bus.addItem(d, {{"起始地址", "0x1A"}, {"数据类型", "I"}});
    const std::map<std::string, std::string> before = it.params;
    Component c;
    LogCapture log;
    EXPECT_EQ(c->sGetItemParaConfig(&it, "数据类型"), "I");
    EXPECT_EQ(c->sGetItemParaConfig(&it, "字节序"), "");
    EXPECT_EQ(c->iGetItemParaConfig(&it, "起始地址"), 0x1A);
    EXPECT_EQ(c->iGetItemParaConfig(&it, "位地址"), 0);
    EXPECT_EQ(it.params, before);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"数据类型: I", "字节序: ", "起始地址: 0x1A",
                                                        "retV:0x1a", "位地址: ", "retV:0x0"}));
}

// Maps a host may configure: the usual keys, keys sorting after the start address, keys of
// fewer than four bytes, keys sharing their first bytes or all but their last, and more keys
// than a walk looks at.
std::vector<std::map<std::string, std::string>> lookupMaps() {
    std::map<std::string, std::string> many;
    for (int i = 0; i < 9; ++i) many["key" + std::to_string(i)] = std::to_string(i);
    many["起始地址"] = "12";
    return {
        {},
        {{"功能码", "30000"}, {"写功能码", "30000"}, {"起始地址", "10"}, {"数据类型", "I"},
         {"字节序", "BA"}},
        {{"起始地址", "10"}, {"采集周期", "5"}, {"位地址", "3.2"}, {"数据类型", "B"}},
        {{"", "empty"}, {"a", "1"}, {"ab", "2"}, {"abc", "3"}, {"abcd", "4"}, {"起始", "5"}},
        {{"起始地址2", "1"}, {"起始地", "2"}, {"起始地址", "3"}, {"起始地坑", "4"}},
        {{"名称", "soc"}, {"单位", "%"}},
        // texts that share a key's first four bytes, or its first and last four
        {{"abcdefgh", "8"}, {"abcdefgX", "8b"}, {"abcdMMMMwxyz", "12"}, {"abcdNNNNwxyz", "12b"},
         {"abcde", "5"}, {"abcdf", "5b"}, {"abcdMMMMwxyz0", "13"}},
        many,
    };
}

template <size_t N>
void expectOneWalkFindsEachKey(const std::string* const (&keys)[N]) {
    const ParamKeySet<N> set(keys);
    for (const auto& params : lookupMaps()) {
        const std::string* texts[N];
        set.find(params, texts);
        for (size_t k = 0; k < N; ++k)
            EXPECT_EQ(texts[k], &paramText(params, *keys[k])) << *keys[k] << " of "
                                                               << params.size() << " keys";
    }
}

// One walk of a point's map gives each key the very text its own lookup gives.
TEST(ItemParams, OneWalkFindsWhatEachLookupFinds) {
    const std::string writeCode = "写功能码", start = "起始地址", type = "数据类型",
                      order = "字节序", bits = "位地址", empty, a = "a", abcd = "abcd",
                      nearStart = "起始地址2", absent = "读写类型";
    const std::string* const offer[] = {&writeCode, &start, &type, &order, &bits};
    expectOneWalkFindsEachKey(offer);
    const std::string* const odd[] = {&empty, &a, &absent, &abcd, &nearStart, &start};
    expectOneWalkFindsEachKey(odd);
    const std::string eight = "abcdefgh", twelve = "abcdNNNNwxyz", five = "abcde",
                      sameEnds = "abcdXXXXwxyz", prefix = "abcdefg", thirteen = "abcdMMMMwxyz0";
    const std::string* const words[] = {&eight, &twelve, &five, &sameEnds, &prefix, &thirteen};
    expectOneWalkFindsEachKey(words);

    // The packet's range reads the start address wherever it stands in the map.
    for (const auto& params : lookupMaps()) {
        Item it;
        it.params = params;
        Packet packet;
        packet.items = {&it};
        Component c;
        LogCapture quiet;
        EXPECT_EQ(c->regRange(&packet, nullptr).max, parseHex32(paramText(params, start)));
    }
}

// The walk orders texts as the map does: bytes as unsigned numbers, then length.
TEST(ItemParams, TextsCompareAsTheMapOrdersThem) {
    const std::vector<std::string> texts = {"",     "a",    "ab",   "abc",  "abcd", "abcde",
                                            "abce", "b",    "\x7f", "\x80", "\xff\x01",
                                            "起始地址", "起始地址2", "起始地", "数据类型", "位地址"};
    for (const std::string& x : texts)
        for (const std::string& y : texts) {
            const int want = x.compare(y);
            const int got = compareText(x, y);
            EXPECT_EQ(got < 0, want < 0) << x << " " << y;
            EXPECT_EQ(got == 0, want == 0) << x << " " << y;
        }
}

struct RangeCase {
    const char* name;
    std::vector<const char*> starts;  // nullptr: item without "起始地址"
    int32_t max, min;
};

TEST(RegisterRange, HighestAndLowestStartAddress) {
    const RangeCase cases[] = {
        {"three items", {"10", "12", "11"}, 0x12, 0x10},
        {"one item", {"0x20"}, 0x20, 0x20},
        {"item without address counts as 0", {"10", nullptr, "11"}, 0x11, 0},
        {"first item is not the lowest", {"12", "1G", "10"}, 0x12, 1},
        {"no items", {}, -1, -1},
    };
    for (const RangeCase& k : cases) {
        SCOPED_TRACE(k.name);
        TestBus bus;
        Device& d = bus.addDevice("bms", "1");
        for (const char* start : k.starts) {
            Item& it = bus.addItem(d, {});
            if (start) it.params["起始地址"] = start;
            bus.packet.items.push_back(&it);
        }
        std::vector<std::map<std::string, std::string>> before;
        for (Item* it : bus.packet.items) before.push_back(it->params);
        Component c;
        EXPECT_EQ(c->getRegAddrMax(&bus.packet, nullptr), k.max);
        EXPECT_EQ(c->getRegAddrMin(&bus.packet, nullptr), k.min);
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(bus.packet.items[i]->params, before[i]);
    }
}

TEST(RegisterRange, Lines) {
    TestBus bus;
    Device& d = bus.addDevice("bms", "1");
    bus.packet.items = {&bus.addItem(d, {{"起始地址", "12"}}),
                        &bus.addItem(d, {{"起始地址", "10"}})};
    Packet empty;
    Component c;
    LogCapture log;
    c->getRegAddrMin(&bus.packet, nullptr);
    c->getRegAddrMax(&empty, nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Items size: 2", "Initial minimum register address value: 0x12",
                                  "Processing item 0", "Processing item 1",
                                  "最小的寄存器起始地址:0x10", "最大的起始地址:0xffffffff"}));
}

}  // namespace
