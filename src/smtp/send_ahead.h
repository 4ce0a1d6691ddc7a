// Pipelining across the queue (RFC 2920): the commands of a transaction sent ahead of
// their replies, and the next queue entry prepared while the reply to the current text
// is awaited, so that its MAIL FROM, RCPT TO and DATA leave with the end of that text
// (in lock-step, so that its file work is done while the server takes the text).
#pragma once

namespace vk {

// The current entry's commands went out ahead with the text before it.
extern bool group_ahead;

// The server lists PIPELINING, and the settings do not turn it off.
bool send_pipelined();
// Sends ahead what the transaction needs after MAIL FROM: the recipients read ahead
// from the queue file (which is put back where it was), and DATA when at most one
// recipient goes out: after a refused recipient among several accepted ones the server
// would take DATA, and a text once begun cannot be withdrawn without delivering it.
void send_transaction_ahead(const char* sender, const char* parameters, const char* text_path);
// Takes the search's next entry into next_entry (once per entry).
void take_next_entry();
// Prepares the next queue entry while the reply to the current text is awaited: locks
// it, looks whether it can be deleted once sent, reads its envelope (converts a plain
// file) and, when pipelined, sends its MAIL FROM, RCPT TO and DATA ahead by the rules
// of send_transaction_ahead. In lock-step nothing is sent: the file work is done while
// the server takes the text. An entry that would not go the way of success (passed
// over, locked by another run, not convertible) is left as it was for its turn. Posts
// nothing: its lines come at its turn, in lock-step order.
void prepare_next_entry(bool pipelined);
// Lets go of a prepared entry that will not be sent in this session.
void release_next_entry();
// A break ends the run: the work files of the current and the prepared entry go, as a
// download in progress does; their queue files are as they were, and are sent again.
void remove_work_files();

}  // namespace vk
