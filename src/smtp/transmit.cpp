// Sending a message text after DATA: header rewriting, dot-stuffing, the end line.
#include "smtp/transmit.h"

#include <cstdio>
#include <cstring>

#include "codec/date_stamp.h"
#include "codec/line_reader.h"
#include "link/server_link.h"
#include "platform/stack.h"
#include "session/options.h"
#include "session/progress.h"
#include "session/session.h"
#include "session/status.h"
#include "smtp/header_text.h"
#include "smtp/queue_entry.h"
#include "smtp/smtp_phase.h"

namespace vk {

namespace {

constexpr int text_piece_size = TextOutput::text_piece_size;

bool is_bcc(const char* line) {
    return starts_with_nocase(line, "BCC:") || starts_with_nocase(line, "Resent-BCC:");
}

void add_piece(TextOutput& out, const char* bytes, int length) {
    // The largest insertion point makes 13 pieces; max_pieces leaves room over that.
    if (out.piece_count < TextOutput::max_pieces && length > 0) {
        out.piece[out.piece_count] = bytes;
        out.piece_length[out.piece_count] = length;
        ++out.piece_count;
    }
}

void add_text(TextOutput& out, const char* text) {
    add_piece(out, text, static_cast<int>(std::strlen(text)));
}

// The next byte of file that the line reader would keep: NUL bytes are passed over, as
// the reader drops them (a line end behind them is still that line's end).
int next_kept_byte(File& file) {
    int c;
    do {
        c = file_getc(file);
    } while (c == 0);
    return c;
}

// Peeks at the next kept byte of file: takes it when it is the one expected.
bool take_byte(File& file, int expected) {
    int64_t at = file_tell(file);
    if (next_kept_byte(file) == expected) return true;
    file_seek(file, at);
    return false;
}

// The message text being sent (its pieces point into its own lines and the file's).
TextOutput text_output;

// Reads the next piece of the text; false at the end of the file. A line that exactly
// fills a piece keeps its own line end: the reader stops before it, which would
// otherwise send an empty line (or a stray CR) after it. A piece that begins with "."
// holds one character less, so that with its doubled dot it still fits the line limit.
bool read_piece(TextOutput& out, File& file) {
    char* piece_text = out.read_line + 1;
    int& piece_length = out.read_length;
    int length = read_text_line_n(piece_text, text_piece_size, file);
    piece_length = length;
    if (length == 0) return false;
    if (length < text_piece_size - 1 || piece_text[length - 1] == '\n') return true;
    if (piece_text[length - 1] == '\r') {
        if (take_byte(file, '\n')) {
            piece_text[length - 1] = '\n';
            return true;
        }
    }
    int64_t at = file_tell(file);
    if (piece_text[0] == '.') {
        // The reader stops right after the last character it stored, so that character
        // is the byte just before the read position: it begins the next piece.
        file_seek(file, at - 1);
        piece_text[--piece_length] = '\0';
        return true;
    }
    if (piece_text[length - 1] == '\r') return true;
    int next = next_kept_byte(file);
    if (next == '\n' || (next == '\r' && next_kept_byte(file) == '\n')) {
        piece_text[length] = '\n';
        piece_text[length + 1] = '\0';
        piece_length = length + 1;
    } else {
        file_seek(file, at);
    }
    return true;
}

bool piece_ends_line(const TextOutput& out) {
    return out.read_line[out.read_length] == '\n';
}

// Turns the piece of length characters at text into its wire form (LF dropped, a
// leading "." doubled into the byte in front of text, CR LF added) and adds it. A piece
// holds at most 998 characters and its LF, so the result (at most 1001 bytes) fits.
void add_line(TextOutput& out, char* text, int length) {
    if (length > 0 && text[length - 1] == '\n') --length;
    char* wire = text;
    if (text[0] == '.') {
        *--wire = '.';
        ++length;
    }
    wire[length++] = '\r';
    wire[length++] = '\n';
    add_piece(out, wire, length);
}

void end_output(TextOutput& out) {
    add_text(out, out.phase == TextPhase::Header ? "\r\n.\r\n" : ".\r\n");
    out.phase = TextPhase::End;
}

// The added fields go out in front of the held line, as pieces of their own.
void insertion_point(TextOutput& out) {
    // The held line keeps the byte in front of it free, as the piece does.
    char* held = out.held_line + 1;
    int held_length = out.read_length;
    std::memcpy(held, out.read_line + 1, static_cast<size_t>(held_length));
    const char* resent = out.resent_seen ? "Resent-" : "";
    if (opt(flag_add_date) && !out.date_seen) {
        char stamp[32];
        char zone[8];
        add_text(out, resent);
        // The stamp is local time, so the zone is the host's real offset from UTC.
        int n = std::snprintf(out.date_line, sizeof out.date_line, "Date: %s %s\r\n",
                              format_date_stamp(stamp, start_time),
                              format_zone_offset(zone, start_time));
        if (n > 0 && n < static_cast<int>(sizeof out.date_line)) add_text(out, out.date_line);
    }
    if (options.from_address != nullptr && !out.from_replaced) {
        add_text(out, resent);
        add_text(out, "From: ");
        add_text(out, options.from_address);
        add_text(out, "\r\n");
    }
    if (opt(flag_save_x_sender)) {
        add_text(out, resent);
        add_text(out, "X-Sender: ");
        add_text(out, smtp_phase.envelope_sender);
        add_text(out, "\r\n");
    }
    out.phase = TextPhase::Body;
    add_line(out, held, held_length);
}

// The header rules for the piece in hand, which begins a line. Adds nothing for a line
// that is dropped.
void header_line(TextOutput& out) {
    char* line = out.read_line + 1;
    bool end_of_line_only = out.read_length == 1 && line[0] == '\n';
    if (out.dropping_bcc) {
        // A BCC field goes with its continuation lines; the line that ends it is
        // judged again from the BCC rule on.
        if (end_of_line_only) {
            out.dropping_bcc = false;
            insertion_point(out);
            return;
        }
        if (!is_visible(line[0])) {
            out.drop_rest = true;
            return;
        }
        out.dropping_bcc = false;
    } else if (end_of_line_only || (out.resent_seen && starts_with_nocase(line, "Received:"))) {
        insertion_point(out);
        return;
    }
    if (!opt(flag_keep_bcc) && is_bcc(line)) {
        out.dropping_bcc = true;
        out.drop_rest = true;
        return;
    }
    const char* text = line;
    if (starts_with_nocase(line, "Resent-")) {
        out.resent_seen = true;
        text = line + 7;
    }
    if (starts_with_nocase(text, "Date:")) out.date_seen = true;
    if (options.from_address != nullptr && starts_with_nocase(text, "From:")) {
        const char* value = text + 5;
        while (*value == ' ' || *value == '\t')
            ++value;
        add_piece(out, line, static_cast<int>(value - line));
        add_text(out, options.from_address);
        add_text(out, "\r\n");
        out.from_replaced = true;
        out.drop_rest = true;  // the rest of a From line too long for one piece
        return;
    }
    add_line(out, line, out.read_length);
}

bool connection_lost() {
    progress_end();
    server_link.link_status = 1;
    report_link_error();
    return false;
}

}  // namespace

void text_output_start(TextOutput& out) {
    out = TextOutput{};
}

int text_output_next(TextOutput& out, File& file, const char*& bytes) {
    while (out.next_piece >= out.piece_count) {
        out.piece_count = 0;
        out.next_piece = 0;
        if (out.phase == TextPhase::End) return 0;
        if (out.phase == TextPhase::Body && !out.line_open) {
            // Body lines that need no change (CR LF, no NUL, no leading dot, short enough
            // to be one piece) go out as they stand in the file's buffer, many at a time.
            const char* lines = nullptr;
            int count = take_crlf_lines(file, text_piece_size, '.', lines);
            if (count > 0) {
                add_piece(out, lines, count);
                break;
            }
        }
        if (!read_piece(out, file)) {
            end_output(out);
            break;
        }
        // The header rules look at the beginnings of lines: the further pieces of a
        // line too long for one piece go as they are, or with their line when it is
        // dropped.
        bool continued = out.line_open;
        out.line_open = !piece_ends_line(out);
        if (continued) {
            if (!out.drop_rest) add_line(out, out.read_line + 1, out.read_length);
        } else if (out.phase == TextPhase::Body) {
            add_line(out, out.read_line + 1, out.read_length);
        } else {
            out.drop_rest = false;
            header_line(out);
        }
    }
    bytes = out.piece[out.next_piece];
    return out.piece_length[out.next_piece++];
}

bool transmit_message() {
    TextOutput& out = text_output;
    text_output_start(out);
    StackConnection& c = stack_connection();
    const char* bytes = nullptr;
    int length = 0;
    int64_t sent = 0;
    for (;;) {
        poll_break();
        if (length == 0) {
            length = text_output_next(out, queue_file, bytes);
            if (length == 0) {
                // All taken. The wait for the reply pushes out what the stack still
                // holds, with any commands queued behind it (the next message's, when
                // pipelined), in one write: the stack is not run here.
                if (!stack_is_open(c)) return connection_lost();
                progress_end();
                if (options.verbosity >= 4) log_line(" {eom}");
                return true;
            }
        }
        int taken = stack_write(c, bytes, length);
        if (taken == 0) {
            if (!stack_poll(c)) return connection_lost();
            taken = stack_write(c, bytes, length);
        }
        if (taken == 0) {
            // A peer that stops reading is aborted by the stack after INACTIVE seconds.
            stack_wait_progress(c);
            continue;
        }
        if (options.verbosity >= 5) log_raw(bytes, taken);
        bytes += taken;
        length -= taken;
        sent += taken;
        progress_update(sent);
    }
}

}  // namespace vk
