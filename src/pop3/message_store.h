// Downloading a message text into a local file, and the UUPC mailbox.
//
// A message file never replaces an existing file and appears under its final name only
// once complete: it is written under a temporary name (the final name and ".tmp", created
// exclusively) and renamed into place without overwriting. In UUPC mailbox mode the message
// file itself is the temporary file, deleted once its mailbox entry is written.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vk {

// Directory part of mail_path plus the current message's name.
struct MessageStore {
    char path[max_path] = {};  // final name of the current message file
    int name_position = 0;     // where the name begins in path
    bool path_fits = true;     // false when mail_path leaves no room for a name
    int64_t number = 0;        // n of the current name (format_message_name)
    int64_t name_offset = 0;   // names skipped this run because they were taken
    bool created = false;      // the current message file was created by this run
    int stored_count = 0;      // messages stored in this phase (for the sync before QUIT)
};
extern MessageStore message_store;

// The current message file while it is open (static: a File holds its 64 KiB buffer).
extern File message_file;

// Suffix of a message file while it is being written.
constexpr const char* temp_suffix = ".tmp";

// Fills the directory part from mail_path (plain: a '\' appended unless it ends in '\' or
// '/'; mailbox: the mailbox's directory). Posts FileError with mail_path and returns false
// when the longest name (with the temporary suffix) would not fit. Resets the counters.
bool prepare_message_path();

// Writes the name of message n ("%08lx.%s" of start_time * 16 + n - 1 + name_offset,
// modulo 2^32) at the name position.
void format_message_name(int64_t n);

// Creates the current message file exclusively (under its temporary name in plain mode),
// moving to the next name up while the name is taken. Registers the file for deletion
// on a break. True when created; false when not (finish_message_file then reports it).
bool create_message_file();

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

// Appends the stored message to the UUPC mailbox behind its "From " line, ends the entry
// with a "." line (after a line end when the copy ended without one) and syncs the
// mailbox. True when written; false after posting FileError with mail_path.
bool append_mailbox_entry();

// Closes the message file (synced first when stored); on failure deletes it (posting
// FileError with the path when it was missing or could not be completed), on success
// renames it to a free final name (plain mode) or deletes it (mailbox mode). Clears the
// break registration. True when the message is stored.
bool finish_message_file(bool stored);

// Forces the directory of the messages (and so the mailbox's) to stable storage once
// something was stored in this phase. True when all is synced (or nothing to do).
bool sync_stored_messages();

}  // namespace vk
