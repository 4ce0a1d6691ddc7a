// The run's date stamp, from start_time in local time: "%s, %d %s %d %02d:%02d:%02d".
#pragma once

namespace vk {

// Writes the stamp (at most 25 characters) and a terminator into buffer (26 bytes or
// more) and returns buffer.
char* format_date_stamp(char* buffer);

}  // namespace vk
