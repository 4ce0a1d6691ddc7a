// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#pragma once

namespace vk {

// Writes path with the extension of its file name replaced by ".wrk" (".wrk" appended
// when the name has none) into out (size bytes). A '.' in a directory name is not an
// extension. Returns false when it does not fit.
bool work_name(const char* path, char* out, int size);

// Rewrites text in place to the bare address and returns it (possibly empty).
char* clean_address(char* text);

// Rewrites the plain message file at path into the envelope layout (sender line(s),
// recipient lines, an empty line, the text from the header start). Returns 1 when the
// file at path now holds it; 0 when the conversion failed and the file is unchanged
// (no work file is left behind).
int build_envelope(const char* path);

}  // namespace vk
