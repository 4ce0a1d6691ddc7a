// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#pragma once

#include <cstring>

namespace vk {

// Writes path with the extension of its file name replaced by ".wrk" (".wrk" appended
// when the name has none) into out (size bytes). A '.' in a directory name is not an
// extension. Returns false when it does not fit.
bool work_name(const char* path, char* out, int size);

// Rewrites text in place to the bare address and returns it (possibly empty).
char* clean_address(char* text);

// Rewrites the plain message file at path into the envelope layout (sender line(s),
// recipient lines, an empty line, the text from the header start); the finished work
// file replaces the queue file by an atomic rename. True when the file at path now
// holds it; false when the conversion failed and the file is unchanged (no work file is
// left behind), also when path is its own work name. Reads from_address; uses the reply
// buffer.
bool build_envelope(const char* path);

// Header line tests shared with the transmission.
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
