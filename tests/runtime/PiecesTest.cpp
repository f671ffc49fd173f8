/*
 * Runs ForEachPiece over a table of totals and least piece sizes, tallying visits per index, calls
 * and undersized pieces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "Pieces.h"

TEST(Pieces, EveryPlaceIsWorkedOnExactlyOnce)
{
    struct Case {
        std::size_t total, minPiece;
    };
    for (const Case c : { Case { 0, 4 }, Case { 1, 4 }, Case { 3, 4 }, Case { 8, 4 }, Case { 1001, 10 }, Case { 100000, 1 },
             Case { 4099, 4096 }, Case { 77, 0 } }) {
        SCOPED_TRACE(testing::Message() << c.total << " in pieces of at least " << c.minPiece);
        // Value-initialized, so each count starts at 0; atomic, so the tally holds even if pieces
        // run on several threads.
        const auto visits = std::make_unique<std::atomic<int>[]>(c.total + 1);
        std::atomic<int> calls { 0 };
        std::atomic<bool> tooSmall { false };
        ForEachPiece(c.total, c.minPiece, [&](std::size_t begin, std::size_t end) {
            ++calls;
            // Only a piece that is the whole range may be short, as 3 with a minimum of 4; for
            // 1001 by 10, a last piece of 1 would fail.
            if (end - begin < c.minPiece && end - begin != c.total)
                tooSmall = true;
            for (std::size_t i = begin; i < end; ++i)
                ++visits[i];
        });
        for (std::size_t i = 0; i < c.total; ++i)
            ASSERT_EQ(visits[i], 1) << "place " << i;
        EXPECT_FALSE(tooSmall);
        EXPECT_EQ(calls == 0, c.total == 0);
        // Two pieces of the minimum size do not fit: 4099 is less than 8192.
        if (c.total < 2 * c.minPiece) {
            EXPECT_LE(calls, 1);
        }
    }
}
