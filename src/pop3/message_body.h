// The download of a message text from the connection into the message file.
#pragma once

#include <cstdint>

namespace vk {

// The receiving automaton over raw server bytes. Its state lasts across reads.
struct BodyDecoder {
    uint8_t previous = '\n';   // byte taken before the current one
    bool dot_pending = false;  // a dot that began the line was just dropped
    int line_length = 0;       // characters held in the line buffer (the command buffer)
};

// Back to the start of a message text: at a line start, no dot pending, no line held.
void body_decoder_start(BodyDecoder& decoder);

// Takes count bytes; complete lines (and pieces of 1023) are written to the message file
// while it is open (a failed write closes it). Returns the bytes used when the end line's
// CR was reached (what follows is not looked at), else -1 with all bytes used.
int decode_body_bytes(BodyDecoder& decoder, const char* bytes, int count);

// Takes the dot-terminated text off the connection into the message file. True
// when the end line was reached and every line was written, false when the connection was
// lost (link_status 1, reported) or the file is none (a failed write closes the file
// and reads on to the end).
bool receive_message_body();

}  // namespace vk
