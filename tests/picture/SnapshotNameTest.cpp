/*
 * Checks how SnapshotFileName turns a folder, a date text and a time text into a path, and how it
 * fails. Accepted texts are compared as whole paths, a time text that is too short must give
 * ERangeError, and a character unfit for a file name must give an Exception that is not a range
 * error. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "Exception.h"
#include "SnapshotName.h"

namespace {

struct NameCase {
    const char* date;
    const char* time;
    const char* expected;
};

TEST(SnapshotName, JoinsFolderDateHourAndMinute)
{
    // From "09:05:03" characters 1-2 give "09" and 4-5 give "05"; the third is dropped, so
    // "12h34m" gives "12-34". An empty date is accepted and leaves two dashes in a row.
    const NameCase cases[] = {
        { "2016-12-10", "09:05:03", "/opt/p/Image-2016-12-10-09-05.bmp" },
        { "2016-12-10", "23:59:07", "/opt/p/Image-2016-12-10-23-59.bmp" },
        { "2016-12-10", "00:00", "/opt/p/Image-2016-12-10-00-00.bmp" },
        // A locale text is taken as it comes where it fits in a file name.
        { "10.12.2016", "09.05.03", "/opt/p/Image-10.12.2016-09-05.bmp" },
        { "", "12h34m", "/opt/p/Image--12-34.bmp" },
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(SnapshotFileName("/opt/p/", c.date, c.time).str(), c.expected) << c.date << " " << c.time;
}

TEST(SnapshotName, TimeTextShorterThanFiveCharactersIsARangeError)
{
    // "09:0" is the boundary: four characters, one short of the last minute digit.
    for (const char* time : { "", "9", "9:05", "09:0" })
        EXPECT_THROW(SnapshotFileName("/opt/p/", "2016-12-10", time), ERangeError) << time;
    // Checked before the date, which would be refused too.
    EXPECT_THROW(SnapshotFileName("/opt/p/", "2016/12/10", "9:05"), ERangeError);
}

TEST(SnapshotName, RefusesSeparatorsAndCharactersAFileNameCannotHold)
{
    struct Refused {
        const char* date;
        const char* time;
        const char* mentions;
    };
    // In "9:05:03" the missing leading zero shifts the text, so the hour becomes "9:" and its
    // colon is refused.
    const Refused cases[] = {
        { "2016-12-10", "9:05:03", "'9:05:03' holds ':'" },
        { "12/10/2016", "09:05:03", "'12/10/2016' holds '/'" },
        { "10\\12\\2016", "09:05:03", "holds '\\'" },
        { "2016-12-10", "09:0/:03", "holds '/'" },
        { "2016*12", "09:05:03", "holds '*'" },
        { "2016-12-10", "0?:05:03", "holds '?'" },
        { "2016\n12", "09:05:03", "control character 10" },
        { "2016\x7F" "12", "09:05:03", "control character 127" }, // DEL, like the others
    };
    for (const Refused& c : cases) {
        // Returning normally is a failure too, and the range error has its own handler ahead of
        // Exception so that it cannot pass for a refusal.
        try {
            SnapshotFileName("/opt/p/", c.date, c.time);
            ADD_FAILURE() << "accepted " << c.date << " " << c.time;
        } catch (const ERangeError&) {
            ADD_FAILURE() << "range error for " << c.date << " " << c.time;
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(c.mentions), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("Cannot save the snapshot as 'Image-"), std::string::npos) << e.Message();
        }
    }
}

TEST(SnapshotName, OnlyTheCharactersUsedFromTheTimeTextCount)
{
    // Positions 3 and past 5 are not part of the name.
    EXPECT_EQ(SnapshotFileName("/p/", "2016-12-10", "09/05:0/").str(), "/p/Image-2016-12-10-09-05.bmp");
}

} // namespace
