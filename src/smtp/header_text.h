// Tests on message header lines, shared by the plain-file conversion and the
// transmission.
#pragma once

#include <cstring>

namespace vk {

// True when text begins with prefix, letters compared in either case.
bool starts_with_nocase(const char* text, const char* prefix);
// True for the printable characters other than blank (0x21 to 0x7E).
inline bool is_visible(char c) {
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
}
// True when a line piece ends with its line end (LF).
inline bool ends_in_line_feed(const char* piece) {
    return piece[0] != '\0' && piece[std::strlen(piece) - 1] == '\n';
}
// True for a line that holds only its line end.
inline bool is_end_of_line_only(const char* line) {
    return line[0] == '\n' && line[1] == '\0';
}

}  // namespace vk
