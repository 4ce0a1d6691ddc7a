// Receiving a message text: the byte automaton and the transfer loop around it.
#include "pop3/message_body.h"

#include <cstdint>
#include <cstring>

#include "link/server_link.h"
#include "platform/host.h"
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

bool receive_message_body() {
    StackConnection& c = *server_link.connection;
    BodyDecoder decoder;
    body_decoder_start(decoder);
    int64_t received = 0;
    for (;;) {
        if (break_pending()) break_act();
        if (!stack_poll(c)) {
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
            continue;
        }
        int taken = ((used - 1) / read_size + 1) * read_size;
        // Behind the text of a pipelined dialogue come the replies of the commands sent
        // ahead: only the end line is taken.
        if (taken <= used || commands_ahead() > 0) taken = used + 1;  // the end line's LF
        if (taken > held) taken = held;
        if (options.verbosity >= 5) log_raw(bytes, taken);
        stack_consume(c, taken);
        progress_end();
        if (options.verbosity >= 4) log_line(" {eom}");
        return !message_store.file_failed;
    }
}

}  // namespace vk
