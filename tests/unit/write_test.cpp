// Write frames: identifier, data bytes by data type and byte order, the per-function-code
// byte cache, the read-only refusal, and the item update.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/Fixture.h"
#include "tests/support/LogCapture.h"

namespace {

using Slot = std::array<uint8_t, 12>;

// A slot the host has used before: bytes 0xA0 to 0xAB, so untouched bytes show.
Slot usedSlot() {
    Slot s;
    // Each byte differs by position, so a leftover is recognizable: byte 4 is 0xA4 and byte 5 is
    // 0xA5.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
    return s;
}

// The framework creates a new fixture object for each test, so the component's byte cache and the
// bus start empty. Within one test they are shared by all writes, which the cache test depends on.
class Write : public testing::Test {
protected:
    // Function code 10, start address 20, station 3: (0x10 + 0x20) | 3 << 19 = 0x180030.
    Item& point(const char* dataType, const char* byteOrder, const char* funcCode = "10") {
        return bus.addItem(d, {{"功能码", funcCode},
                               {"起始地址", "20"},
                               {"数据类型", dataType},
                               {"字节序", byteOrder}});
    }
    // Bytes 4 and 5 of the frame written for the value.
    std::vector<int> write(Item& it, const std::string& value, Packet* packet) {
        // Slot and length are reset before each call, so neither can carry over from an earlier
        // write. Result and length stay in the members for the test to check.
        slot = usedSlot();
        len = -7;
        result = c->onWrite(&d, packet, &it, slot.data(), len, value, 0);
        return {slot[4], slot[5]};
    }
    // The bus packet holds no items in these tests. A write succeeds all the same; what matters is
    // whether the pointer is null.
    std::vector<int> write(Item& it, const std::string& value) {
        return write(it, value, &bus.packet);
    }

    Component c;
    TestBus bus;
    // Refers into bus, so it must be declared after it.
    Device& d = bus.addDevice("bms3", "3");
    Slot slot{};
    int32_t len = 0;
    int result = -1;
};

TEST_F(Write, TheFrameCarriesTheIdentifierAndTheValueByByteOrder) {
    Item& ba = point("I", "BA");
    LogCapture log;
    // "BA" sends the high byte first and "AB" the low byte first: 258 is 0x0102.
    EXPECT_EQ(write(ba, "258"), (std::vector<int>{0x01, 0x02}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::vector<int>(slot.begin(), slot.begin() + 4),
              (std::vector<int>{0, 0x18, 0, 0x30}));
    // The log shows the whole 12-byte slot, including the stale bytes from a6 on, although the
    // frame length is 6.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "onWrite",
                                  "待发送数据为: 0,18,0,30,1,2,a6,a7,a8,a9,aa,ab",
                                  "pbuf[4]= 0x1,pbuf[5] = 0x2",
                              }));
    EXPECT_EQ(d.commState, 16);

    struct Case {
        const char* dataType;
        const char* byteOrder;
        const char* value;
        std::vector<int> bytes;
    };
    // Only the low 16 bits are sent: 70000 is 0x11170, so 0x1170 goes out. Fractions are cut off,
    // 12.7 becoming 0x000C, and text that is not a number sends 0.
    const Case cases[] = {
        {"I", "AB", "258", {0x02, 0x01}},  {"I", "BA", "-1", {0xFF, 0xFF}},
        {"I", "AB", "-1", {0xFF, 0xFF}},   {"I", "BA", "70000", {0x11, 0x70}},
        {"I", "BA", "12.7", {0x00, 0x0C}}, {"UI", "BA", "12.7", {0x00, 0x0C}},
        {"UI", "AB", "258", {0x02, 0x01}}, {"I", "BA", "abc", {0x00, 0x00}},
    };
    for (const Case& k : cases) {
        // A new component per row keeps the byte cache empty, so bytes from an earlier row cannot
        // pass for this row's result.
        Component fresh;
        Item& it = point(k.dataType, k.byteOrder, "40");
        slot = usedSlot();
        fresh->onWrite(&d, &bus.packet, &it, slot.data(), len, k.value, 0);
        EXPECT_EQ((std::vector<int>{slot[4], slot[5]}), k.bytes)
            << k.dataType << " " << k.byteOrder << " " << k.value;
    }
}

// The written text goes through the item value update: "I" reads it as an integer, "UI" as
// a floating-point number.
TEST_F(Write, TheItemTakesTheWrittenValue) {
    Item& i = point("I", "BA");
    Item& ui = point("UI", "BA");
    i.value = "old";
    write(i, "12.7");
    write(ui, "12.7");
    EXPECT_EQ(i.value, "12.0000");
    EXPECT_EQ(i.lastValue, "old");
    EXPECT_EQ(ui.value, "12.7000");
}

// Points that do not carry a word send the bytes last written under the same function-code
// text: the text, not the number.
TEST_F(Write, OtherPointsResendTheBytesOfTheirFunctionCode) {
    Item& bit = point("B", "BA");
    Item& word = point("I", "BA");
    Item& odd = point("I", "CD");
    Item& bitOf010 = point("B", "BA", "010");
    // Nothing is cached for this function code yet, so zeros replace the caller's bytes. The item
    // still takes the value.
    EXPECT_EQ(write(bit, "1"), (std::vector<int>{0, 0}));
    EXPECT_EQ(bit.value, "1.0000");
    write(word, "258");
    // The word write just before left 01 02 under "10", and the bit point sends those instead of
    // its own 1.
    EXPECT_EQ(write(bit, "1"), (std::vector<int>{0x01, 0x02}));
    // An unknown byte order is treated like a non-word type: 999 would be 0x03E7, but the cached
    // bytes go out.
    EXPECT_EQ(write(odd, "999"), (std::vector<int>{0x01, 0x02}));
    EXPECT_EQ(write(bitOf010, "1"), (std::vector<int>{0, 0}));
    // "010" and "10" parse to the same number and so give the same identifier, while the cache
    // keeps them as two entries.
    EXPECT_EQ(std::vector<int>(slot.begin(), slot.begin() + 4),
              (std::vector<int>{0, 0x18, 0, 0x30}));
    EXPECT_EQ(c->m_canData.size(), 2u);
    EXPECT_EQ(c->m_canData.at("10").byte5, 0x02);
    EXPECT_EQ(c->m_canData.at("010").byte5, 0x00);
}

TEST_F(Write, WithoutAPacketTheCallersBytesGoOut) {
    Item& it = point("I", "BA");
    LogCapture log;
    EXPECT_EQ(write(it, "258", nullptr), (std::vector<int>{0xA4, 0xA5}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(log.messages()[1], "待发送数据为: 0,18,0,30,a4,a5,a6,a7,a8,a9,aa,ab");
    // The caller's bytes also enter the cache, where a later non-word point with function code 10
    // would pick them up.
    EXPECT_EQ(c->m_canData.at("10").byte4, 0xA4);
    EXPECT_EQ(it.value, "258.0000");
    EXPECT_EQ(d.commState, 16);
}

// The empty text converts to 0 and is sent and cached as such, but the item update is skipped, so
// value and time stay empty.
TEST_F(Write, AnEmptyValueSendsTheBytesButLeavesTheItem) {
    Item& it = point("I", "BA");
    EXPECT_EQ(write(it, ""), (std::vector<int>{0, 0}));
    EXPECT_EQ(c->m_canData.count("10"), 1u);
    EXPECT_EQ(it.value, "");
    EXPECT_EQ(it.updateTime, "");
    EXPECT_EQ(d.commState, 16);
}

TEST_F(Write, ReadOnlyPointsAreRefused) {
    Item& it = point("I", "BA");
    it.params["读写类型"] = "RO";
    it.value = "5.0000";
    // State 2 is a marker: a write that went through would change it to 16.
    d.commState = 2;
    LogCapture log;
    EXPECT_EQ(write(it, "258"), (std::vector<int>{0xA4, 0xA5}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(len, -7);
    // The refusal comes before anything is written, so even the identifier bytes are unchanged.
    EXPECT_EQ(slot, usedSlot());
    EXPECT_TRUE(c->m_canData.empty());
    EXPECT_EQ(it.value, "5.0000");
    EXPECT_EQ(d.commState, 2);
    EXPECT_EQ(log.messages('W'),
              (std::vector<std::string>{"bms3, 对只读点进行非法写操作,点信息(UUID-00000001-1111-"
                                        "2222-3344-5566778899aa,名称-item1)"}));

    // Only the exact text "RO" refuses a write; another case or a leading space lets it through.
    for (const char* access : {"ro", "RW", " RO"}) {
        it.params["读写类型"] = access;
        write(it, "258");
        EXPECT_EQ(result, 0) << access;
    }
}

}  // namespace
