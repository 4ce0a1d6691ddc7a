// The UUPC mailbox: one entry per message, behind a "From " line, closed by a "." line.
#include "pop3/mailbox.h"

#include <cstring>

#include "codec/date_stamp.h"
#include "codec/line_reader.h"
#include "link/server_link.h"
#include "pop3/message_store.h"
#include "run/driver.h"
#include "run/options.h"
#include "run/status.h"

namespace vk {

namespace {

File mailbox_file;  // static: a File holds its 64 KiB buffer

// Copies the rewound message file into the open mailbox. False when a write or the read
// back failed.
bool copy_entry() {
    bool ok = file_puts(mailbox_file, "From ");
    ok = ok && file_puts(mailbox_file, options.pop_host != nullptr ? options.pop_host : "");
    ok = ok && file_puts(mailbox_file, " ");
    ok = ok && file_puts(mailbox_file, format_date_stamp(command_buffer, start_time));
    ok = ok && file_puts(mailbox_file, "\n");

    // Read back as text, CRs dropped. A byte 26 is only left out: the message goes on
    // behind it. Only a piece that begins a line can begin a "From " line.
    bool at_line_start = true;
    int length;
    while (ok && (length = read_text_line_n(command_buffer, line_buffer_size, message_file)) > 0) {
        if (at_line_start && std::strncmp(command_buffer, "From ", 5) == 0) {
            ok = file_puts(mailbox_file, ">");
        }
        ok = ok && file_write(mailbox_file, command_buffer, length);
        at_line_start = command_buffer[length - 1] == '\n';
    }
    ok = ok && !message_file.failed;
    // The closing dot must stand on a line of its own, or the entry would run on.
    if (!at_line_start) ok = ok && file_puts(mailbox_file, "\n");
    ok = ok && file_puts(mailbox_file, ".\n");
    return ok && file_sync(mailbox_file);
}

}  // namespace

bool append_mailbox_entry() {
    // A message file that failed (a write, its last bytes, the rewind) gives no entry at
    // all; finish_message_file reports it, as the file is none from here.
    if (!file_rewind(message_file) || message_file.failed) {
        file_close(message_file);
        return false;
    }
    file_pass_text_end(message_file);
    const char* mail_path = options.mail_path != nullptr ? options.mail_path : "";
    if (!file_open(mailbox_file, mail_path, FileMode::AppendText)) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    // An entry that fails part-way is cut off again, so the mailbox is as it was and the
    // next entry does not run on from a fragment.
    int64_t size_before = file_tell(mailbox_file);
    bool ok = copy_entry();
    if (!ok) file_truncate(mailbox_file, size_before);
    ok = file_close(mailbox_file) && ok;
    if (!ok) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    return true;
}

}  // namespace vk
