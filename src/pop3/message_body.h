// The download of a message text from the connection into the message file.
#pragma once

#include <cstdint>

namespace vk {

// 1023 characters and a terminator: the longest piece of a line written at once.
constexpr int body_line_size = 1024;

// The receiving automaton over raw server bytes. Its state lasts across reads.
struct BodyDecoder {
    uint8_t previous = '\n';         // byte taken before the current one
    bool dot_pending = false;        // a dot that began the line was just dropped
    int line_length = 0;             // characters held in line
    char line[body_line_size] = {};  // the line being decoded, until it is written
};

// Back to the start of a message text: at a line start, no dot pending, no line held.
void body_decoder_start(BodyDecoder& decoder);

// Takes count bytes; complete lines (and pieces of 1023) are written to the message file
// until a write fails (message_store.file_failed; the rest is dropped). Returns the bytes used when
// the end line's CR was reached (what follows is not looked at), else -1 with all bytes used.
int decode_body_bytes(BodyDecoder& decoder, const char* bytes, int count);

// Takes the dot-terminated text off the connection into the message file. True
// when the end line was reached and every line was written, false when the connection was
// lost (link_status 1, reported) or a write to the file failed (file_failed: the text is
// still read to its end).
bool receive_message_body();

}  // namespace vk
