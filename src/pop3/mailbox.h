// The UUPC mailbox: one entry per message, behind a "From " line, closed by a "." line.
#pragma once

namespace vk {

// Appends the stored message to the UUPC mailbox behind its "From " line and ends the
// entry with a "." line (after a line end when the copy ended without one). An entry
// that fails part-way is cut off again. True when written; false after posting
// FileError with mail_path, or with nothing posted when the message file had failed
// (it is then closed, and finish_message_file reports it).
bool append_mailbox_entry();

// Mailbox mode, the entries of this phase (written by append_mailbox_entry, which notes
// the mailbox's size before the first one beside the mailbox): sync_mailbox_entries
// forces the mailbox and its directory to stable storage and removes the note (false,
// FileError posted with mail_path, when the sync failed). recover_mailbox, under the lock,
// cuts off what a killed run appended after its note, when the note is a private file of
// this user, the mailbox is still the same file and holds nothing else there, and removes
// the note (" Removed leftover file: ", or " Removed untrusted file: " for one not to be
// trusted, posted as notes).
bool sync_mailbox_entries();
void recover_mailbox();

}  // namespace vk
