// Status messages, the session log, console lines and the break poll.
#include "run/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "codec/date_stamp.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "platform/host.h"
#include "run/driver.h"
#include "run/options.h"

namespace vk {

const char* const banner = "VOSKEL 0.4";

namespace {

const char* const status_prefixes[] = {
    " Receive messages: ",     " Send messages: ",       "Err=Argument: ",   "Err=File: ",
    "Err=Server not found: ",  "Err=Port not opened",    "Err=Connection  ", "Err=",
    " Opening connection to ", " Transferring message ",
};

File log_file;  // open only for the one entry, header or chunk being written

// Levels: 0 silent, 1 the two count lines, 2 adds the errors, 3 and up everything.
bool console_shows(StatusKind kind) {
    uint16_t level = options.verbosity;
    int k = static_cast<int>(kind);
    if (level >= 3) return true;
    if (level == 2) return k <= static_cast<int>(StatusKind::ServerError);
    if (level == 1) return k <= static_cast<int>(StatusKind::SendCount);
    return false;
}

}  // namespace

void post_status(StatusKind kind, const char* text) {
    const char* prefix = status_prefixes[static_cast<int>(kind)];
    if (kind == StatusKind::PortNotOpened) text = "";
    if (kind == StatusKind::ServerError) text = reply_buffer;
    if (text == nullptr) text = "";
    // A longer line (a long server reply, a long path) is cut to what the buffer holds.
    // The text is moved first, since a caller may pass text that lies in the buffer.
    int prefix_length = static_cast<int>(std::strlen(prefix));
    int text_length = static_cast<int>(std::strlen(text));
    if (text_length > line_buffer_size - 1 - prefix_length) {
        text_length = line_buffer_size - 1 - prefix_length;
    }
    std::memmove(command_buffer + prefix_length, text, text_length);
    std::memcpy(command_buffer, prefix, prefix_length);
    command_buffer[prefix_length + text_length] = '\0';
    if (console_shows(kind)) print_line(command_buffer);
    log_line(command_buffer);
}

void log_line(const char* text) {
    if (options.log_path == nullptr) return;
    if (!file_open(log_file, options.log_path, FileMode::AppendText)) return;
    // "%3ld " of the elapsed seconds: at most 20 digits, a sign, a blank.
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%3" PRId64 " ", clock_now() - start_time);
    file_puts(log_file, elapsed);
    file_puts(log_file, text);
    file_puts(log_file, "\n");
    file_close(log_file);
}

void log_raw(const char* bytes, int count) {
    if (options.log_path == nullptr) return;
    if (!file_open(log_file, options.log_path, FileMode::AppendBinary)) return;
    file_write(log_file, bytes, count);
    file_close(log_file);
}

void start_log() {
    if (options.log_path == nullptr) return;
    if (!file_open(log_file, options.log_path, FileMode::AppendText)) {
        post_status(StatusKind::FileError, options.log_path);
        end_run(exit_file);
    }
    // "\n%s  %s\n": an empty line, the banner, two blanks and the date stamp.
    int length = std::snprintf(command_buffer, line_buffer_size, "\n%s  ", banner);
    format_date_stamp(command_buffer + length);
    length += static_cast<int>(std::strlen(command_buffer + length));
    command_buffer[length++] = '\n';
    command_buffer[length] = '\0';
    file_puts(log_file, command_buffer);
    file_close(log_file);
}

void print_line(const char* text) {
    console_write_line(text);
}

void poll_break() {
    break_act();
}

}  // namespace vk
