// The codecs of data type and byte order pairs, both directions at once: what the plug-in
// writes into a frame for a word point it reads back from a register as the same number.
#include <gtest/gtest.h>

#include <string>

#include "service/impl/Codec.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(Codec, AWrittenWordReadsBackInEveryByteOrder) {
    for (const char* type : {"I", "UI"}) {
        for (const char* order : {"BA", "AB"}) {
            const Codec codec = codecOf(type, order);
            for (int v : {-32768, -1, 0, 1, 258, 513, 32767}) {
                uint8_t byte4 = 0xEE, byte5 = 0xEE;
                ASSERT_TRUE(codec.encode(std::to_string(v), byte4, byte5)) << type << order;
                // The station keeps the bytes as they stood in the frame, high byte first.
                const int16_t reg = static_cast<int16_t>(byte4 << 8 | byte5);
                LogCapture quiet;
                const RegisterValue raw = codec.decode(reg, "");
                EXPECT_TRUE(raw.stored) << type << " " << order;
                EXPECT_EQ(raw.number, v) << type << " " << order;
            }
        }
    }
}

// Pairs that carry no word leave the frame's bytes to the write cache and give replies
// nothing to store; the data type alone says how the item value update reads.
TEST(Codec, PairsWithoutAWord) {
    struct Case {
        const char* type;
        const char* order;
        bool encodes;
        ValueReading reading;
    };
    const Case cases[] = {
        {"I", "ab", false, ValueReading::kInteger},  {"I", "", false, ValueReading::kInteger},
        {"UI", "CD", false, ValueReading::kReal},    {"B", "BA", false, ValueReading::kInteger},
        {"B", "AB", false, ValueReading::kInteger},  {"", "BA", false, ValueReading::kReal},
        {"i", "BA", false, ValueReading::kReal},     {"F", "AB", false, ValueReading::kReal},
        {"I", "BA", true, ValueReading::kInteger},   {"UI", "AB", true, ValueReading::kReal},
    };
    for (const Case& k : cases) {
        const Codec codec = codecOf(k.type, k.order);
        uint8_t byte4 = 0xAA, byte5 = 0xBB;
        EXPECT_EQ(codec.encode("258", byte4, byte5), k.encodes) << k.type << " " << k.order;
        if (!k.encodes) {
            EXPECT_EQ(byte4 << 8 | byte5, 0xAABB) << k.type << " " << k.order;
        }
        EXPECT_EQ(codec.reading, k.reading) << k.type << " " << k.order;
        EXPECT_EQ(readingOf(k.type), k.reading) << k.type;
    }
}

}  // namespace
