// One register value -> one item value: "I"/"UI" through merge16, bit fields of "B", and the
// identifier check that guards them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Component.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr int32_t kId = 0xB0010;

struct Case {
    uint16_t reg;
    const char* dataType;
    const char* byteOrder;
    const char* bitAddress;
    const char* stored;  // text the item value update receives; null: nothing stored
};

// Identity scaling, so the stored text shows as itself with four decimals.
Item identityItem(const char* dataType) {
    Item it;
    it.rawMax = it.engMax = 65535;
    it.params["数据类型"] = dataType;
    return it;
}

TEST(Conversion, TheDataTypeAndByteOrderPickTheText) {
    const Case cases[] = {
        {0x8001, "I", "BA", "", "-32767"},
        {0x0102, "I", "AB", "", "513"},
        {0x0080, "I", "AB", "", "-32768"},
        {0xFFFF, "UI", "BA", "", "-1"},
        {0x0102, "UI", "AB", "", "513"},
        {0x0102, "I", "ab", "", nullptr},
        {0x0102, "UI", "ab", "", nullptr},
        {0x0102, "I", "", "", nullptr},
        // Bit fields come from the low byte repeated in both halves: 0x0A0C -> 0x0C0C.
        {0x0A0C, "B", "BA", "3.2", "1"},
        {0x0A0C, "B", "AB", "0.4", "12"},
        {0x0A0C, "B", "BA", "8.4", "12"},
        {0x00C0, "B", "BA", "14.4", "3"},  // positions 16 and 17 read as 0
        {0xFF00, "B", "BA", "0.8", "0"},   // the high byte is never read
        {0x00FF, "B", "BA", "0.16", "65535"},
        {0x00FF, "B", "BA", "0.2147483647", "65535"},
        {0x00FF, "B", "BA", "-1.3", "6"},  // position -1 reads as 0
        {0x00FF, "B", "", "3.2", "0"},
        {0x00FF, "B", "ba", "3.2", "0"},
        {0x00FF, "B", "BA", "2.0", "0"},
        {0x00FF, "B", "BA", "2.", "0"},
        {0x00FF, "B", "BA", "2.-3", "0"},
        {0x00FF, "B", "BA", "5", nullptr},
        {0x00FF, "B", "BA", "", nullptr},
        {0x0102, "", "BA", "0.4", nullptr},
        {0x0102, "F", "BA", "0.4", nullptr},
    };
    Component c;
    for (const Case& k : cases) {
        Item it = identityItem(k.dataType);
        c->setData(&it, static_cast<int16_t>(k.reg), kId, kId, k.dataType, k.byteOrder,
                   k.bitAddress);
        const std::string where = std::string(k.dataType) + " " + k.byteOrder + " " + k.bitAddress +
                                  " " + std::to_string(k.reg);
        if (k.stored) {
            Item expected = identityItem(k.dataType);
            expected.setValue(k.stored);
            EXPECT_EQ(it.value, expected.value) << where;
        } else {
            EXPECT_EQ(it.value, "") << where;
            EXPECT_EQ(it.updateTime, "") << where;
        }
    }
}

TEST(Conversion, UnequalIdentifiersStoreNothing) {
    Component c;
    Item it = identityItem("I");
    LogCapture log;
    c->setData(&it, 5, kId, kId + 1, "I", "BA", "");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"receiveData:0xb0010,paraData:0xb0011"}));
    EXPECT_EQ(it.value, "");
}

TEST(Conversion, LogsTheConversionSteps) {
    Component c;
    Item it = identityItem("I");
    LogCapture log;
    c->setData(&it, static_cast<int16_t>(0x8001), kId, kId, "I", "BA", "");
    c->setData(&it, 0x0102, kId, kId, "UI", "AB", "");
    c->setData(&it, 0x0102, kId, kId, "F", "AB", "");
    EXPECT_EQ(c->merge16(1, "CD"), "");  // no line for other byte orders
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "receiveData:0xb0010,paraData:0xb0010",
                                  "ID匹配，处理数据",
                                  "数据类型为I，调用merge16函数,buf=0xffff8001",
                                  "BA-merge16 t_str= -32767",
                                  "receiveData:0xb0010,paraData:0xb0010",
                                  "ID匹配，处理数据",
                                  "数据类型为UI，调用merge16函数",
                                  "AB-merge16 t_str= 513",
                                  "receiveData:0xb0010,paraData:0xb0010",
                                  "ID匹配，处理数据",
                              }));
}

// merge16 lives in the class header: its lines name it and the header, which shows at a
// level whose format has the source and function fields.
TEST(Conversion, Merge16LinesNameMerge16AndTheHeader) {
    Component c;
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_ALL);
    std::vector<std::string> lines;
    {
        LogCapture log;
        c->merge16(1, "BA");
        c->merge16(1, "AB");
        lines = log.lines();
    }
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_LVL | ELOG_FMT_TAG | ELOG_FMT_TIME);
    ASSERT_EQ(lines.size(), 2u);
    if (lines[0].find('(') == std::string::npos)
        GTEST_SKIP() << "this logging core does not show the source fields";
    for (const std::string& line : lines)
        EXPECT_NE(line.find("ProtocolImpl.h merge16:"), std::string::npos) << line;
}

}  // namespace
