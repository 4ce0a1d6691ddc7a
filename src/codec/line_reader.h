// The text line reader used for every file read line by line, over the file layer's
// buffer (file_peek, file_consume).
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

// For a copy that keeps whole lines byte for byte: points bytes at the whole lines held
// in the buffer of a binary-mode file from its read position on that each end in CR LF,
// hold no NUL byte, are at most max_length bytes long with their CR LF and do not begin
// with refused_first (0: any first byte). Takes them as read and returns their length in
// bytes; 0 when the next line is none of these or is not wholly buffered (and always in
// text mode), which leaves it to read_text_line. The bytes stay valid until the next
// operation on the file.
int take_crlf_lines(File& file, int max_length, char refused_first, const char*& bytes);

}  // namespace vk
