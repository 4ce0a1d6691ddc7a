// Sending a message text after DATA: header rewriting, dot-stuffing, the end line.
#pragma once

#include "platform/file.h"

namespace vk {

// Streams queue_file to the server. True when everything up to the final "." line
// has been taken by the stack (the next wait pushes out what it still holds); false
// when the connection was lost (link_status 1, the loss posted).
bool transmit_message();

// The rewriting of the text into what goes on the wire, apart from the connection.
enum class TextPhase { Header, Body, End };

struct TextOutput {
    // Read size for the text: pieces of at most 998 characters, the SMTP line limit
    // without CR LF (RFC 5321 4.5.3.1.6).
    static constexpr int text_piece_size = 999;
    // Room for a piece, one byte in front of it for a doubled leading ".", and the LF
    // or CR LF its line end may gain.
    static constexpr int line_room = 1 + text_piece_size + 2;

    TextPhase phase = TextPhase::Header;
    bool date_seen = false;      // a Date: or Resent-Date: field was read
    bool from_replaced = false;  // a From: or Resent-From: field was rewritten
    bool resent_seen = false;    // a field beginning "Resent-" was read
    bool dropping_bcc = false;   // a BCC field is being left out, with its continuations
    bool line_open = false;      // the last piece read ended inside its line
    bool drop_rest = false;      // the rest of that line is left out (BCC, replaced From)
    // Pieces of output waiting to be handed out, in order (an insertion point makes up
    // to 13: three added fields of up to four pieces each, then the held line).
    static constexpr int max_pieces = 16;
    const char* piece[max_pieces] = {};
    int piece_length[max_pieces] = {};
    int piece_count = 0;
    int next_piece = 0;
    // The piece read last: its text stands at read_line + 1, NUL-terminated for the
    // header tests; read_length characters.
    char read_line[line_room] = {};
    int read_length = 0;
    // The line in hand when the added fields go out in front of it (text at + 1).
    char held_line[line_room] = {};
    // The added Date line: "Date: ", a 25-character stamp, " +0900" and CR LF.
    char date_line[48] = {};
};

// Clears the header state for a new message.
void text_output_start(TextOutput& out);

// Sets bytes to the next piece of wire text made from file and returns its length;
// 0 once the final "." line has been handed out. Pieces point into out's own lines,
// file's buffer, the options or static texts, and stay valid until the next call or
// the next operation on file. Reads options add_date,
// from_address, save_x_sender, keep_bcc and smtp_phase.envelope_sender.
int text_output_next(TextOutput& out, File& file, const char*& bytes);

}  // namespace vk
