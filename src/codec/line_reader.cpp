// One line of a file at a time, the same way for every file the program reads by lines.
#include "codec/line_reader.h"

#include <algorithm>
#include <cstring>

namespace vk {

namespace {

// How many of the next count buffered bytes at bytes are plain line characters: not
// LF, not NUL and, in text mode, not the CR or end mark that the file layer itself
// acts on. memchr, so that a long run costs a few vector compares and no call per byte.
int plain_run(const char* bytes, int count, bool text) {
    auto before = [bytes](const void* found, int run) {
        return found != nullptr ? static_cast<int>(static_cast<const char*>(found) - bytes) : run;
    };
    int run = before(std::memchr(bytes, '\n', static_cast<size_t>(count)), count);
    run = before(std::memchr(bytes, '\0', static_cast<size_t>(run)), run);
    if (text) {
        run = before(std::memchr(bytes, '\r', static_cast<size_t>(run)), run);
        run = before(std::memchr(bytes, 26, static_cast<size_t>(run)), run);
    }
    return run;
}

}  // namespace

int read_text_line_n(char* buffer, int size, File& file) {
    int count = 0;
    // A size of 0 (or less) is taken as 1: room for the terminator only.
    const int limit = size > 1 ? size - 1 : 0;
    while (count < limit) {
        // Plain bytes already in the file's buffer are taken as one run; every other
        // byte, and a buffer to refill, goes through file_getc one at a time.
        const char* bytes = nullptr;
        int held = file_peek(file, bytes);
        if (held > 0) {
            int room = limit - count;
            int run = plain_run(bytes, held < room ? held : room, file_is_text(file));
            std::memcpy(buffer + count, bytes, static_cast<size_t>(run));
            file_consume(file, run);
            count += run;
            if (count == limit) break;  // the next byte stays in the file
        }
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
    }
    buffer[count] = '\0';
    return count;
}

int take_crlf_lines(File& file, int max_length, char refused_first, const char*& bytes) {
    if (file_is_text(file)) return 0;  // a text-mode read has no CR to keep
    const char* start = nullptr;
    int held = file_peek(file, start);
    const char* held_end = start + held;
    const char* end = start;  // after the last line taken
    // The look for NUL goes ahead of the lines in steps that double, so that a long run
    // costs a few looks and a NUL near the start (a file of such lines is read one line
    // per call) costs little: never a look over the whole buffer for each line.
    const char* nul = nullptr;  // the first NUL found
    const char* clean = start;  // the bytes before it hold no NUL
    int step = 256;
    while (end < held_end) {
        const char* line = end;
        if (refused_first != '\0' && *line == refused_first) break;
        int length = static_cast<int>(held_end - line);
        if (length > max_length) length = max_length;
        const void* lf = std::memchr(line, '\n', static_cast<size_t>(length));
        if (lf == nullptr) break;
        const char* line_end = static_cast<const char*>(lf) + 1;
        if (line_end - line < 2 || line_end[-2] != '\r') break;
        if (nul == nullptr && clean < line_end) {
            int look = std::max(step, static_cast<int>(line_end - clean));
            look = std::min(look, static_cast<int>(held_end - clean));
            nul = static_cast<const char*>(std::memchr(clean, '\0', static_cast<size_t>(look)));
            clean += look;
            step *= 2;
        }
        if (nul != nullptr && nul < line_end) break;
        end = line_end;
    }
    bytes = start;
    int count = static_cast<int>(end - start);
    file_consume(file, count);
    return count;
}

char* read_text_line(char* buffer, int size, File& file) {
    return read_text_line_n(buffer, size, file) > 0 ? buffer : nullptr;
}

}  // namespace vk
