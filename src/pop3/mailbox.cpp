// The UUPC mailbox: one entry per message, behind a "From " line, closed by a "." line.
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

}  // namespace

int append_mailbox_entry() {
    const char* mail_path = options.mail_path != nullptr ? options.mail_path : "";
    if (!file_open(mailbox_file, mail_path, FileMode::AppendText)) {
        post_status(StatusKind::FileError, mail_path);
        return 0;
    }
    file_rewind(message_file);
    file_puts(mailbox_file, "From ");
    file_puts(mailbox_file, options.pop_host != nullptr ? options.pop_host : "");
    file_puts(mailbox_file, " ");
    file_puts(mailbox_file, format_date_stamp(command_buffer, start_time));
    file_puts(mailbox_file, "\n");

    // Read back as text: CRs go, and a byte 26 ends the copy.
    bool at_line_start = true;
    while (read_text_line(command_buffer, line_buffer_size, message_file) != nullptr) {
        if (std::strncmp(command_buffer, "From ", 5) == 0) file_puts(mailbox_file, ">");
        size_t length = std::strlen(command_buffer);
        file_write(mailbox_file, command_buffer, static_cast<int>(length));
        at_line_start = length > 0 && command_buffer[length - 1] == '\n';
    }
    // The closing dot must stand on a line of its own, or the entry would run on.
    bool ended = at_line_start ? true : file_puts(mailbox_file, "\n");
    ended = ended && file_puts(mailbox_file, ".\n");
    bool synced = file_sync(mailbox_file);
    bool closed = file_close(mailbox_file);
    if (!(ended && synced && closed)) {
        post_status(StatusKind::FileError, mail_path);
        return 0;
    }
    return 1;
}

}  // namespace vk
