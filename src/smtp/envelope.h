// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "platform/file_lock.h"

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
// queue file's lock). Only the regular file that lock holds is read: a symlink, a FIFO, a
// device or another file put at path since is not. The queue file is not changed, and the work file
// is not synced: the message is sent from it, and only a message that fails makes it durable in the
// queue file's place. True when the work file holds it; false when the conversion
// failed (no work file is left); envelope_refusal then tells why. Reads from_address.
bool build_envelope(const char* path, const char* work_path, const FileLock& lock);

// What read_envelope made of a plain message file.
enum class EnvelopeRead : uint8_t {
    Ready,     // the envelope is in memory, the file at the text
    TooLarge,  // the envelope does not fit the memory given: build_envelope instead
    Failed,    // the file cannot be read, or cannot be sent (envelope_refusal says why)
};

// The envelope of build_envelope (sender line(s), recipient lines, the empty line; each
// ending in LF alone) into text (size bytes, no terminator), from the plain message file
// open as file (the caller has checked that it is the locked queue file), which is not
// changed: the text is sent from where it stands. Sets length and text_start (the offset
// of the header start, where the file is left when Ready). Reads from_address.
EnvelopeRead read_envelope(File& file, char* text, int size, int& length, int64_t& text_start);

// Why the last build_envelope or read_envelope failed on the text itself ("no From: field", "no
// To:, CC: or BCC: field", "no empty line after the header"); nullptr when it did not, or when a
// file could not be read or written.
extern const char* envelope_refusal;

}  // namespace vk
