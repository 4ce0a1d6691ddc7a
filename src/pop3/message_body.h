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

// How far a text on the wire may run past the size its LIST reply gave while commands
// are ahead: servers that count a line end as one octet (the size of their mailbox file)
// send up to twice that size, a dot-stuffed line of one dot counting 4 for 2; the fixed
// part covers a size given for an empty message.
constexpr int64_t text_margin_factor = 2;
constexpr int64_t text_margin_bytes = 4096;

// Takes the dot-terminated text off the connection into the message file (listed_size:
// the size its LIST reply gave, -1 unknown). True when the end line was reached and every
// line was written, false when the connection was lost (link_status set, reported) or a
// write to the file failed (file_failed: the text is still read to its end). With commands
// sent ahead, a text is also refused and the link broken when it runs past its size by
// more than the margin above, or when the line after its end line is not the reply to the
// oldest command ahead: a server that left the end line out sent the replies of those
// commands, and the next text, as if they were part of it.
bool receive_message_body(int64_t listed_size);

}  // namespace vk
