// The date stamp of log headers, mailbox entries and added Date fields.
#include "codec/date_stamp.h"

#include <cstdio>

#include "platform/host.h"

namespace vk {

namespace {

const char* const weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

char* format_date_stamp(char* buffer, int64_t time) {
    constexpr int stamp_size = 26;  // "Www, dd Mmm yyyy hh:mm:ss" and the terminator
    CalendarTime t = clock_local(time);
    // Indices come from the host's conversion; out-of-range ones would read past the tables.
    const char* weekday = t.weekday >= 0 && t.weekday < 7 ? weekday_names[t.weekday] : "???";
    const char* month = t.month >= 0 && t.month < 12 ? month_names[t.month] : "???";
    int year = t.year;
    if (year < 0 || year > 9999) year = 0;  // only four digits fit the stamp's buffer
    std::snprintf(buffer, stamp_size, "%s, %d %s %d %02d:%02d:%02d", weekday, t.day, month, year,
                  t.hour, t.minute, t.second);
    return buffer;
}

char* format_zone_offset(char* buffer, int64_t time) {
    int offset = clock_local(time).utc_offset;
    char sign = offset < 0 ? '-' : '+';
    unsigned seconds =
        offset < 0 ? 0u - static_cast<unsigned>(offset) : static_cast<unsigned>(offset);
    // Whole minutes: a zone's historical offsets in seconds have no place in the field.
    unsigned minutes = seconds / 60;
    std::snprintf(buffer, 6, "%c%02u%02u", sign, minutes / 60 % 100, minutes % 60);
    return buffer;
}

}  // namespace vk
