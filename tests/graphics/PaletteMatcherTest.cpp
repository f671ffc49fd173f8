/*
 * Holds TPaletteMatcher to a plain linear search that serves as the reference. Both get the same
 * palette and colour and their indices are compared, not their distances, so ties must break alike
 * as well. Random palettes, a grey ramp and fresh matchers each try a different part of the
 * lookup.
 */
#include <gtest/gtest.h>

#include <random>

#include "TPaletteMatcher.h"

namespace {

unsigned BruteForceNearest(const std::vector<TColor>& palette, TColor colour)
{
    unsigned best = 0;
    long bestDistance = -1;
    for (unsigned i = 0; i < palette.size(); ++i) {
        long distance = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const long delta = ((palette[i] >> shift) & 0xFF) - ((colour >> shift) & 0xFF);
            distance += delta * delta;
        }
        // Strictly less keeps the lowest index on a tie; the -1 marks that no entry has been
        // measured yet.
        if (bestDistance < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

TEST(PaletteMatcher, AgreesWithAFullSearchOnRandomPalettesAndColours)
{
    // A fixed seed gives the same palettes and colours on each run, so a failure can be repeated.
    std::mt19937 random(42);
    for (int entries : { 1, 2, 3, 16, 100, 256 }) {
        std::vector<TColor> palette;
        for (int i = 0; i < entries; ++i)
            palette.push_back(static_cast<TColor>(random() & 0xFFFFFF));
        // Repeated entries and clustered ones make ties and crowded cells.
        if (entries > 3) {
            // A colour nearest to this repeated entry must get index 0, not entries - 1.
            palette[entries - 1] = palette[0];
            palette[entries - 2] = palette[1] ^ 0x000001;
        }
        TPaletteMatcher matcher(palette);
        for (int i = 0; i < 20000; ++i) {
            const TColor colour = static_cast<TColor>(random() & 0xFFFFFF);
            ASSERT_EQ(matcher.Nearest(colour), BruteForceNearest(palette, colour)) << entries << " entries, colour " << std::hex << colour;
        }
    }
}

TEST(PaletteMatcher, AgreesWithAFullSearchOnEveryGreyAndCellCorner)
{
    // A grey ramp with gaps puts ties exactly between entries.
    std::vector<TColor> palette;
    for (int v = 0; v < 256; v += 17)
        palette.push_back(v * 0x010101);
    TPaletteMatcher matcher(palette);
    for (int v = 0; v < 256; ++v)
        ASSERT_EQ(matcher.Nearest(v * 0x010101), BruteForceNearest(palette, v * 0x010101)) << v;
    for (int r = 0; r < 256; r += 7)
        for (int g = 0; g < 256; g += 8)
            for (int b = 0; b < 256; b += 31) {
                const TColor colour = r | (g << 8) | (b << 16);
                ASSERT_EQ(matcher.Nearest(colour), BruteForceNearest(palette, colour)) << std::hex << colour;
            }
}

TEST(PaletteMatcher, AnswersRightOnTheFirstLookupOfEachColour)
{
    // A fresh cache must not pass for a hit: black and white asked first, where neither is the
    // nearest to entry 0.
    const std::vector<TColor> palette { 0x808080, 0xFFFFFF, 0x000000 };
    for (const TColor first : { TColor { 0x000000 }, TColor { 0xFFFFFF } }) {
        // A new matcher for each colour, so that `first` really meets an empty cache. Black is 0
        // from entry 2 but 3 * 128 * 128 = 49152 from entry 0.
        TPaletteMatcher matcher(palette);
        EXPECT_EQ(matcher.Nearest(first), BruteForceNearest(palette, first)) << std::hex << first;
        EXPECT_EQ(matcher.Nearest(0x000000), 2u);
        EXPECT_EQ(matcher.Nearest(0xFFFFFF), 1u);
    }
}
