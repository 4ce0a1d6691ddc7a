// A date stamp in local time: "%s, %d %s %d %02d:%02d:%02d".
#pragma once

#include <cstdint>

namespace vk {

// Writes the stamp of time (seconds since 1970; the run passes its start_time, so that
// every log header, mailbox entry and Date field of a run shows the same moment) and a
// terminator into buffer (26 bytes or more) and returns buffer. At most 25 characters.
char* format_date_stamp(char* buffer, int64_t time);

// Writes the local time's offset from UTC at time as a date field's zone ("+0900",
// "-0500", "+0000" under UTC) and a terminator into buffer (6 bytes or more) and returns
// buffer.
char* format_zone_offset(char* buffer, int64_t time);

}  // namespace vk
