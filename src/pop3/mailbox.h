// The UUPC mailbox: one entry per message, behind a "From " line, closed by a "." line.
#pragma once

namespace vk {

// Appends the stored message to the UUPC mailbox behind its "From " line and ends the
// entry with a "." line (after a line end when the copy ended without one). An entry
// that fails part-way is cut off again. True when written; false after posting
// FileError with mail_path, or with nothing posted when the message file had failed
// (it is then closed, and finish_message_file reports it).
bool append_mailbox_entry();

}  // namespace vk
