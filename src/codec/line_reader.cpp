// One line of a file at a time, the same way for every file the program reads by lines.
#include "codec/line_reader.h"

namespace vk {

char* read_text_line(char* buffer, int size, File& file) {
    int count = 0;
    // A size of 0 (or less) is taken as 1: room for the terminator only.
    while (size > 1) {
        int c = file_getc(file);
        if (c < 0) break;
        if (c == 0) continue;  // NUL bytes would cut the line short as a string
        if (c == '\n') {
            // Only the CR right before the LF belongs to the line end; others are data.
            if (count > 0 && buffer[count - 1] == '\r') --count;
            buffer[count++] = '\n';
            break;
        }
        buffer[count++] = static_cast<char>(c);
        if (count == size - 1) break;  // the next byte stays in the file
    }
    buffer[count] = '\0';
    return count > 0 ? buffer : nullptr;
}

}  // namespace vk
