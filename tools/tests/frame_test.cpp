/*
 * Checks the conversions between CanFrame and its two other layouts, the plug-in's byte buffers
 * and the kernel's struct can_frame. Each case compares against literal bytes or identifiers, and
 * the kernel case also converts back, so an error made alike in both directions still shows.
 */
#include <gtest/gtest.h>

#include "tools/CanFrame.h"
#include "tools/SocketCanBus.h"

using namespace tools;

// Bit 31 of the plug-in's identifier is the extended flag, both ways; identifiers above
// 0x7FF go out extended even without it.
TEST(FrameConversion, BufferIdentifierAndExtendedFlag) {
    struct Case {
        uint8_t bytes[6];
        uint32_t id;
        bool extended;
    } cases[] = {
        {{0x00, 0x00, 0x07, 0xF0, 1, 2}, 0x7F0, false},
        {{0x00, 0x0B, 0x00, 0x10, 0, 4}, 0xB0010, true},
        {{0x80, 0x0B, 0x00, 0x10, 0, 4}, 0xB0010, true},
        {{0x80, 0x00, 0x01, 0x80, 0, 0}, 0x180, true},
        {{0x00, 0x00, 0x08, 0x00, 0, 0}, 0x800, true},
    };
    for (const auto& c : cases) {
        CanFrame f;
        ASSERT_TRUE(frameFromBuffer(c.bytes, 6, f));
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.extended, c.extended);
        // Six bytes are four of identifier, high byte first, and the rest data: 6 - 4 = 2.
        EXPECT_EQ(f.len, 2);
        EXPECT_EQ(f.data[1], c.bytes[5]);
    }
    CanFrame f;
    // Three bytes cannot hold the identifier; 13 would mean nine data bytes, one above the limit
    // of eight.
    EXPECT_FALSE(frameFromBuffer(cases[0].bytes, 3, f));
    EXPECT_FALSE(frameFromBuffer(cases[0].bytes, 13, f));
}

TEST(FrameConversion, SlotCarriesBit31ForExtendedFrames) {
    CanFrame f;
    f.id = 0xB0014;
    f.extended = true;
    f.len = 4;
    f.data[0] = 0x00;
    f.data[1] = 0x0A;
    f.data[2] = 0x02;
    f.data[3] = 0x58;
    uint8_t slot[12];
    // The filler proves that the four bytes past len are written as zero, not left alone.
    std::memset(slot, 0xEE, sizeof slot);
    frameToSlot(f, slot);
    const uint8_t want[12] = {0x80, 0x0B, 0x00, 0x14, 0x00, 0x0A, 0x02, 0x58, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(slot, want, 12));

    // The slot still holds 0x80 in byte 0, so this also shows the flag being cleared.
    f.extended = false;
    f.id = 0x7F0;
    frameToSlot(f, slot);
    EXPECT_EQ(slot[0], 0x00);
    EXPECT_EQ(slot[2], 0x07);
    EXPECT_EQ(slot[3], 0xF0);
}

TEST(FrameConversion, SocketCanFlagIsBit31) {
    CanFrame f;
    f.id = 0xB0010;
    f.extended = true;
    f.len = 2;
    f.data[1] = 4;
    struct can_frame k = toKernelFrame(f);
    EXPECT_EQ(k.can_id, 0x800B0010u);
    EXPECT_EQ(k.can_dlc, 2);
    CanFrame back;
    ASSERT_TRUE(fromKernelFrame(k, back));
    EXPECT_EQ(back, f);

    f.id = 0x7F0;
    f.extended = false;
    k = toKernelFrame(f);
    EXPECT_EQ(k.can_id, 0x7F0u);
    ASSERT_TRUE(fromKernelFrame(k, back));
    EXPECT_EQ(back, f);

    // Both flags share can_id with the identifier; masking them off would pass these as data
    // frames.
    k.can_id = 0x123 | CAN_RTR_FLAG;
    EXPECT_FALSE(fromKernelFrame(k, back));
    k.can_id = 0x4 | CAN_ERR_FLAG;
    EXPECT_FALSE(fromKernelFrame(k, back));
}
