// Receiving a message text: the byte automaton and the transfer loop around it.
#include "pop3/message_body.h"

#include <cstdint>
#include <cstring>

#include "link/server_link.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "pop3/message_store.h"
#include "session/options.h"
#include "session/progress.h"
#include "session/status.h"

namespace vk {

namespace {

// Longest piece of a line written at once: the line buffer's characters.
constexpr int line_piece = body_line_size - 1;

// The download takes its input in reads of at most this many bytes: what came in the
// same read as the end line is dropped with it, the rest is left for the next reply.
constexpr int read_size = line_buffer_size;

void write_line(BodyDecoder& d) {
    // A full piece that ends in CR keeps the CR back for the next piece: when an LF
    // follows, the two are one line end, stored as CR LF like every other.
    bool held_cr = d.line_length == line_piece && d.line[line_piece - 1] == '\r';
    int length = held_cr ? line_piece - 1 : d.line_length;
    d.line[length] = '\0';
    if (!message_store.file_failed && !file_write(message_file, d.line, length)) {
        // The rest of the text is still read to its end line, and dropped.
        message_store.file_failed = true;
    }
    d.line_length = 0;
    if (held_cr) d.line[d.line_length++] = '\r';
}

// Whole lines that end in CR LF: a text file holds them as they came; a file written
// unchanged (a Maildir's, a delivery command's) gets LF line ends, as mail readers expect.
void write_verbatim(const char* bytes, int count) {
    if (message_store.file_failed) return;
    bool ok = true;
    if (file_is_text(message_file)) {
        ok = file_write_raw(message_file, bytes, count);
    } else {
        int at = 0;
        while (ok && at < count) {
            const void* lf = std::memchr(bytes + at, '\n', static_cast<size_t>(count - at));
            int end = static_cast<int>(static_cast<const char*>(lf) - bytes);  // a run ends in LF
            ok = file_write(message_file, bytes + at, end - 1 - at) &&
                 file_write(message_file, "\n", 1);
            at = end + 1;
        }
    }
    if (!ok) message_store.file_failed = true;
}

bool is_special(uint8_t b) {
    return b == 0 || b == '\n' || b == '\r';
}

// Length of the run of whole lines at the start of bytes (which stand at a line start)
// that the automaton would store exactly as they came: each ends in CR LF, holds no NUL
// (the first one is at nul) and does not begin with a dot.
int verbatim_run(const char* bytes, int count, int nul) {
    int at = 0;
    while (at < count && bytes[at] != '.') {
        const void* lf = std::memchr(bytes + at, '\n', static_cast<size_t>(count - at));
        if (lf == nullptr) break;
        int length = static_cast<int>(static_cast<const char*>(lf) - (bytes + at));
        if (length == 0 || bytes[at + length - 1] != '\r') break;
        if (nul < at + length) break;
        at += length + 1;
    }
    return at;
}

}  // namespace

void body_decoder_start(BodyDecoder& decoder) {
    decoder = BodyDecoder{};
}

int decode_body_bytes(BodyDecoder& d, const char* bytes, int count) {
    int nul = -1;  // where the next NUL from the last line start stands (count: none)
    int i = 0;
    while (i < count) {
        if (d.previous == '\n' && !d.dot_pending) {
            // Most lines are stored as they came (CR LF is what a text file holds), so
            // whole runs of them go to the file at once.
            if (nul < i) {
                const void* z = std::memchr(bytes + i, 0, static_cast<size_t>(count - i));
                nul = z != nullptr ? static_cast<int>(static_cast<const char*>(z) - bytes) : count;
            }
            int run = verbatim_run(bytes + i, count - i, nul - i);
            if (run > 0) {
                write_verbatim(bytes + i, run);
                i += run;
                continue;
            }
        } else if (!d.dot_pending) {
            // Inside a line only NUL, CR and LF need a look of their own: copy the run of
            // other bytes at once.
            int room = line_piece - d.line_length;
            int end = count - i < room ? count : i + room;
            int j = i;
            while (j < end && !is_special(static_cast<uint8_t>(bytes[j])))
                ++j;
            if (j > i) {
                std::memcpy(d.line + d.line_length, bytes + i, static_cast<size_t>(j - i));
                d.line_length += j - i;
                d.previous = static_cast<uint8_t>(bytes[j - 1]);
                if (d.line_length == line_piece) write_line(d);
                i = j;
                continue;
            }
        }
        uint8_t b = static_cast<uint8_t>(bytes[i++]);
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
        if (d.dot_pending && b == '\r') return i;
        d.dot_pending = false;
        // Take back the CR of CR LF: the text file stores the line end as CR LF.
        if (b == '\n' && d.previous == '\r' && d.line_length > 0) --d.line_length;
        d.line[d.line_length++] = static_cast<char>(b);
        d.previous = b;
        if (b == '\n' || d.line_length == line_piece) write_line(d);
    }
    return -1;
}

namespace {

// Whether line (length characters, no line end) is a reply to command: "+OK k" for
// "LIST k" (RFC 1939 5: the scan listing begins with the message number), any other
// '+' line for another command, and a '-' line for any.
bool reply_fits_command(const char* line, int length, const char* command) {
    if (length > 0 && line[0] == '-') return true;
    if (length < 3 || std::strncmp(line, "+OK", 3) != 0) return length > 0 && line[0] == '+';
    if (std::strncmp(command, "LIST ", 5) != 0) return true;
    size_t number = std::strlen(command + 5);
    return length >= 4 + static_cast<int>(number) && line[3] == ' ' &&
           std::strncmp(line + 4, command + 5, number) == 0 &&
           (length == 4 + static_cast<int>(number) || line[4 + number] == ' ');
}

// Waits (within the socket delay) for the first line that follows the text, without
// taking it, and tells whether it is the reply to the oldest command ahead. False also
// when none comes: a link lost or timed out, or no whole line.
bool next_reply_in_step(StackConnection& c) {
    const char* command = next_command_ahead();
    if (command == nullptr) return true;
    int delay = stack_socket_delay();
    int64_t deadline = delay > 0 ? stack_clock_ms() + static_cast<int64_t>(delay) * 1000 : -1;
    for (bool waited = false;; waited = true) {
        const char* bytes = nullptr;
        int held = stack_peek(c, bytes);
        int start = 0;
        // Empty lines are passed over, as the reply reader does.
        for (;;) {
            const char* lf = static_cast<const char*>(
                std::memchr(bytes + start, '\n', static_cast<size_t>(held - start)));
            if (lf == nullptr) break;
            int length = static_cast<int>(lf - (bytes + start));
            if (length > 0 && bytes[start + length - 1] == '\r') --length;
            if (length > 0) return reply_fits_command(bytes + start, length, command);
            start = static_cast<int>(lf - bytes) + 1;
        }
        // A wait that ended without a whole line: a full buffer or a closing link.
        if (waited && server_link.link_status == 0) return false;
        if (stack_wait_input_until(c, deadline, server_link.link_status) != 0) return false;
    }
}

void break_link_for(StackConnection& c, const char* why) {
    if (server_link.link_status == 0) {
        stack_fail(c, why);
        server_link.link_status = -1;
    }
    report_link_error();
}

}  // namespace

bool receive_message_body(int64_t listed_size) {
    StackConnection& c = *server_link.connection;
    BodyDecoder decoder;
    body_decoder_start(decoder);
    int64_t received = 0;
    // Only with commands ahead can the bytes of later replies flow into the text.
    bool bounded = listed_size >= 0 && commands_ahead() > 0 &&
                   listed_size < (INT64_MAX - text_margin_bytes) / text_margin_factor;
    int64_t most = bounded ? listed_size * text_margin_factor + text_margin_bytes : -1;
    // A text of a listed size is at least that long on the wire (its dots doubled, its
    // end line added), so the stack may take it in large blocks.
    stack_expect_input(c, listed_size > 0 ? listed_size : 0);
    for (;;) {
        if (break_pending()) break_act();
        if (!stack_poll(c)) {
            stack_expect_input(c, 0);
            progress_end();
            server_link.link_status = 1;
            report_link_error();
            return false;
        }
        // The bytes are decoded where the stack holds them, not copied out first.
        const char* bytes;
        int held = stack_peek(c, bytes);
        if (held == 0) {
            stack_wait_progress(c);
            continue;
        }
        int used = decode_body_bytes(decoder, bytes, held);
        if (used < 0) {
            if (options.verbosity >= 5) log_raw(bytes, held);
            stack_consume(c, held);
            received += held;
            progress_update(received);
            if (most >= 0 && received > most) {
                stack_expect_input(c, 0);
                progress_end();
                break_link_for(c, "Message text longer than its LIST size");
                return false;
            }
            continue;
        }
        int taken = ((used - 1) / read_size + 1) * read_size;
        // Behind the text of a pipelined dialogue come the replies of the commands sent
        // ahead: only the end line is taken.
        if (taken <= used || commands_ahead() > 0) taken = used + 1;  // the end line's LF
        if (taken > held) taken = held;
        if (options.verbosity >= 5) log_raw(bytes, taken);
        stack_consume(c, taken);
        stack_expect_input(c, 0);
        progress_end();
        if (options.verbosity >= 4) log_line(" {eom}");
        if (!next_reply_in_step(c)) {
            break_link_for(c, "Message text without its end line");
            return false;
        }
        return !message_store.file_failed;
    }
}

}  // namespace vk
