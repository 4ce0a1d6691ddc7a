// Downloading a message text into a local file, and the UUPC mailbox.
#pragma once

#include <cstdint>

namespace vk {

// Directory part of mail_path plus the current message's name.
struct MessageStore {
    char path[4096] = {};   // final name of the current message file
    int name_position = 0;  // where the name begins in path
    bool path_fits = true;  // false when mail_path leaves no room for a name
};
extern MessageStore message_store;

// Fills the directory part from mail_path (plain: a '\' appended unless it ends in one;
// mailbox: the mailbox's directory). Posts FileError and returns 0 when it does not fit.
int prepare_message_path();

// Writes the name of message n ("%08lx.%s" of start_time * 16 + n - 1) at the name position.
void format_message_name(int64_t n);

// Creates the current message file (under a temporary name until it is complete).
// Returns 1 when created; 0 when not (finish_message_file then reports it).
int create_message_file();

// Takes the dot-terminated text off the connection into the message file. Returns 1
// when the end line was reached and every line was written, 0 when the connection was
// lost or the file is none (a failed write closes the file and reads on to the end).
int receive_message_body();

// Appends the stored message to the UUPC mailbox behind its "From " line; 1 when written.
int append_mailbox_entry();

// Closes the message file; on failure deletes it (reporting a missing one), on success
// gives it its final name (plain mode) or deletes it (mailbox mode). Returns 1 when the
// message is stored.
int finish_message_file(bool stored);

// Forces every message file and the mailbox written in this phase to stable storage.
// Returns 1 when all is synced.
int sync_stored_messages();

}  // namespace vk
