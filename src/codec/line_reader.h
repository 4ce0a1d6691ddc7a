// The text line reader used for every file read line by line.
#pragma once

#include "platform/file.h"

namespace vk {

// Reads at most size - 1 characters of one line into buffer, NUL bytes dropped, a CR
// right before the LF removed, the LF kept; never looks ahead. Returns buffer when at
// least one character was stored, nullptr at the end of the file. size 1 or less reads
// nothing.
char* read_text_line(char* buffer, int size, File& file);

// The same line as read_text_line, for callers that need its length: returns the count
// of characters stored (0 where read_text_line gives nullptr).
int read_text_line_n(char* buffer, int size, File& file);

}  // namespace vk
