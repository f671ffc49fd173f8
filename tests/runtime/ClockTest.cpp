// The real clock against the system's own idea of the local time, as `date` gives it, field by
// field, in zones whose offsets make every field count.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "SysUtils.h"

namespace {

// The local time as the `date` program reads it, in the zone the TZ variable names.
TDateTime SystemLocalTime()
{
    TDateTime moment;
    FILE* pipe = popen("date '+%Y %m %d %H %M %S'", "r");
    if (pipe == nullptr)
        return moment;
    if (std::fscanf(pipe, "%d %d %d %d %d %d", &moment.Year, &moment.Month, &moment.Day, &moment.Hour, &moment.Minute,
            &moment.Second) != 6)
        moment = TDateTime { 0, 0, 0, 0, 0, 0 };
    pclose(pipe);
    return moment;
}

bool Same(const TDateTime& a, const TDateTime& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute
        && a.Second == b.Second;
}

std::string Text(const TDateTime& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
    return text;
}

} // namespace

TEST(Clock, NowDateAndTimeReadTheSystemsLocalTimeInEveryField)
{
    // UTC, and two zones that put the local date on either side of UTC's at any moment (11 hours
    // behind, 13:45 ahead): a clock that reads UTC, or gets the hour or minute offset wrong, shows.
    const char* const zones[] = { "UTC0", "WEST+11", "EAST-13:45" };
    const char* const before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        // Readings between two equal readings of `date` must equal them; retry where a second
        // turned over in between.
        bool compared = false;
        for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
            const TDateTime first = SystemLocalTime();
            const TDateTime now = Now(), date = Date(), time = Time();
            const TDateTime last = SystemLocalTime();
            if (!Same(first, last))
                continue;
            compared = true;
            EXPECT_EQ(Text(now), Text(first));
            EXPECT_EQ(Text(date).substr(0, 10), Text(first).substr(0, 10));
            EXPECT_EQ(Text(time).substr(11), Text(first).substr(11));
        }
        EXPECT_TRUE(compared) << "date gave no two equal readings in a row";
    }
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
