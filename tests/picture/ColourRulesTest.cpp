/*
 * Pins the colour arithmetic at its edges: the byte order, with red lowest, the channels of
 * CLR_INVALID, joining out-of-range channels, and clamping at both ends of the 32-bit range.
 */
#include <gtest/gtest.h>

#include "ColorRules.h"

TEST(SplitColor, GivesTheThreeBytesOfEveryPixelColour)
{
    struct Row { TColor col; TChannels expected; };
    const Row rows[] = {
        { 0x00FF8040, { 64, 128, 255 } },
        { 0x00000000, { 0, 0, 0 } },
        { 0x00FFFFFF, { 255, 255, 255 } },
        { 0x000000FF, { 255, 0, 0 } },
        { 0x00010203, { 3, 2, 1 } },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SplitColor(row.col), row.expected) << std::hex << row.col;
        // Joining the same rows back proves that both directions agree: 0x00FF8040 is red 64,
        // green 128 and blue 255.
        EXPECT_EQ(JoinColor(row.expected.Red, row.expected.Green, row.expected.Blue), row.col) << std::hex << row.col;
    }
}

TEST(SplitColor, InvalidColourGivesRedMinusOneAndZeroGreenAndBlue)
{
    // Arithmetic, not masking: masking would give 255, 255, 255.
    EXPECT_EQ(SplitColor(CLR_INVALID), (TChannels { -1, 0, 0 }));
}

TEST(JoinColor, KeepsOnlyTheLowByteOfEachChannel)
{
    EXPECT_EQ(JoinColor(-1, 0, 0), 0x0000FF);
    // 0x1FF keeps 0xFF, while 0x100 and -256 both have a zero low byte, so only red is left.
    EXPECT_EQ(JoinColor(0x1FF, 0x100, -256), 0x0000FF);
    EXPECT_EQ(JoinColor(-1, -1, -1), 0x00FFFFFF);   // bits 24 to 31 stay 0
}

TEST(ClampToByte, ClampsToZeroTo255)
{
    struct Row { std::int32_t value; int expected; };
    const Row rows[] = { { -5, 0 }, { 0, 0 }, { 254, 254 }, { 255, 255 }, { 256, 255 }, { 270, 255 },
        { INT32_MIN, 0 }, { INT32_MAX, 255 } };
    for (const Row& row : rows)
        EXPECT_EQ(ClampToByte(row.value), row.expected) << row.value;
}
