// Receiving a message text: the byte automaton and the transfer loop around it.
#include <cstdint>
#include <cstring>

#include "link/server_link.h"
#include "platform/host.h"
#include "pop3/message_store.h"
#include "run/options.h"
#include "run/status.h"

namespace vk {

namespace {

// Longest piece of a line written at once: the line buffer's characters.
constexpr int line_piece = line_buffer_size - 1;

void write_line(BodyDecoder& d) {
    command_buffer[d.line_length] = '\0';
    if (file_is_open(message_file) && !file_write(message_file, command_buffer, d.line_length)) {
        // The rest of the text is still read to its end line, and dropped.
        file_close(message_file);
    }
    d.line_length = 0;
}

bool is_special(uint8_t b) {
    return b == 0 || b == '\n' || b == '\r';
}

}  // namespace

void body_decoder_start(BodyDecoder& decoder) {
    decoder = BodyDecoder{};
}

int decode_body_bytes(BodyDecoder& d, const char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (d.previous != '\n' && !d.dot_pending) {
            // Inside a line only NUL, CR and LF need a look of their own: copy the run of
            // other bytes at once.
            int room = line_piece - d.line_length;
            int end = count - i < room ? count : i + room;
            int j = i;
            while (j < end && !is_special(static_cast<uint8_t>(bytes[j])))
                ++j;
            if (j > i) {
                std::memcpy(command_buffer + d.line_length, bytes + i, static_cast<size_t>(j - i));
                d.line_length += j - i;
                d.previous = static_cast<uint8_t>(bytes[j - 1]);
                if (d.line_length == line_piece) write_line(d);
                i = j - 1;
                continue;
            }
        }
        uint8_t b = static_cast<uint8_t>(bytes[i]);
        if (b == 0) {
            // Dropped, yet it still ends a line start and a pending dot.
            d.previous = 0;
            d.dot_pending = false;
            continue;
        }
        if (b == '.' && d.previous == '\n') {
            // The server doubles a leading dot (RFC 1939, 3).
            d.previous = b;
            d.dot_pending = true;
            continue;
        }
        if (d.dot_pending && b == '\r') return i + 1;
        d.dot_pending = false;
        // Take back the CR of CR LF, unless it already went out with a full piece.
        if (b == '\n' && d.previous == '\r' && d.line_length > 0) --d.line_length;
        command_buffer[d.line_length++] = static_cast<char>(b);
        d.previous = b;
        if (b == '\n' || d.line_length == line_piece) write_line(d);
    }
    return -1;
}

int receive_message_body() {
    StackConnection& c = *server_link.connection;
    BodyDecoder decoder;
    body_decoder_start(decoder);
    for (;;) {
        if (break_pending()) break_act();
        if (stack_poll(c) == 0) {
            server_link.link_status = 1;
            report_link_error();
            return 0;
        }
        bool moved = false;
        int n;
        // The raw receive buffer is the reply buffer: no reply is read during a download.
        while ((n = stack_read(c, reply_buffer, line_buffer_size)) > 0) {
            moved = true;
            if (options.verbosity >= 5) log_raw(reply_buffer, n);
            if (decode_body_bytes(decoder, reply_buffer, n) >= 0) {
                if (options.verbosity >= 4) log_line(" {eom}");
                return file_is_open(message_file) ? 1 : 0;
            }
        }
        if (!moved) stack_wait_progress(c);
    }
}

}  // namespace vk
