// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#pragma once

#include <cstring>

namespace vk {

// Writes path with the extension of its file name replaced by ".wrk" (".wrk" appended
// when the name has none) into out (size bytes). A '.' in a directory name is not an
// extension. Returns false when it does not fit.
bool work_name(const char* path, char* out, int size);

// The plain conversion's work file lies beside its queue file under the queue file's
// name with a '.' in front (hidden: no queue mask finds it, and no queue or mail file
// has such a name) and this suffix after it.
inline constexpr const char* conversion_suffix = ".voskel-send";
// Writes the work file's path of the queue file at path into out (size bytes). False
// when it does not fit.
bool conversion_name(const char* path, char* out, int size);
// For a name that conversion_name makes (no directory), writes the name of the queue
// file it belongs to into out (size bytes). False for any other name.
bool conversion_owner(const char* name, char* out, int size);

// Rewrites text in place to the bare address and returns it (possibly empty).
char* clean_address(char* text);

// Writes the plain message file at path in the envelope layout (sender line(s),
// recipient lines, an empty line, the text from the header start) into a new file at
// work_path (a file left there by an earlier run is replaced; the caller holds the
// queue file's lock). The queue file is not changed, and the work file is not synced:
// the message is sent from it, and only a message that fails makes it durable in the
// queue file's place. True when the work file holds it; false when the conversion
// failed (no work file is left). Reads from_address; uses the reply buffer.
bool build_envelope(const char* path, const char* work_path);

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
