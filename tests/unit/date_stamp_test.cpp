#include "codec/date_stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The stamp follows the TZ variable; each case names its zone and the old one returns.
class DateStamp : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz) old_tz = tz;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static std::string stamp(const char* zone, int64_t t) {
        setenv("TZ", zone, 1);
        tzset();
        char buffer[27];
        buffer[26] = '#';  // the stamp and its terminator fit 26 bytes
        EXPECT_EQ(vk::format_date_stamp(buffer, t), buffer);
        EXPECT_EQ(buffer[26], '#');
        return buffer;
    }
    static std::string zone_offset(const char* zone, int64_t t) {
        setenv("TZ", zone, 1);
        tzset();
        char buffer[7];
        buffer[6] = '#';  // the offset and its terminator fit 6 bytes
        EXPECT_EQ(vk::format_zone_offset(buffer, t), buffer);
        EXPECT_EQ(buffer[6], '#');
        return buffer;
    }
    bool had_tz = false;
    std::string old_tz;
};

TEST_F(DateStamp, FormatsStartTimeInLocalTime) {
    const struct {
        const char* zone;
        int64_t t;
        const char* expected;
    } cases[] = {
        {"UTC0", 0, "Thu, 1 Jan 1970 00:00:00"},
        {"UTC0", 1654420023, "Sun, 5 Jun 2022 09:07:03"},   // one-digit day, no padding
        {"UTC0", 946684799, "Fri, 31 Dec 1999 23:59:59"},   // one second before midnight
        {"UTC0", 1773619200, "Mon, 16 Mar 2026 00:00:00"},  // midnight
        {"UTC0", 1709208000, "Thu, 29 Feb 2024 12:00:00"},
        // East of UTC: Monday 00:30 local while UTC is still on Sunday.
        {"JST-9", 1773588600, "Mon, 16 Mar 2026 00:30:00"},
        // West of UTC: Sunday 23:30 local while UTC is already on Monday.
        {"EST5", 1767587400, "Sun, 4 Jan 2026 23:30:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamp(c.zone, c.t), c.expected) << c.zone << ' ' << c.t;
}

// The zone of an added Date field: the real offset of the local time from UTC at the
// start, daylight saving time included.
TEST_F(DateStamp, ZoneOffsetAtStartTime) {
    const struct {
        const char* zone;
        int64_t t;
        const char* expected;
    } cases[] = {
        {"UTC0", 1654420023, "+0000"},
        {"JST-9", 1773588600, "+0900"},
        {"EST5", 1767587400, "-0500"},
        {"IST-5:30", 0, "+0530"},
        {"NST3:30", 0, "-0330"},
        {"EST5EDT,M3.2.0,M11.1.0", 1767587400, "-0500"},  // January: standard time
        {"EST5EDT,M3.2.0,M11.1.0", 1783000000, "-0400"},  // July: daylight saving time
    };
    for (const auto& c : cases)
        EXPECT_EQ(zone_offset(c.zone, c.t), c.expected) << c.zone << ' ' << c.t;
}

}  // namespace
