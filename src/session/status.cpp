// Status messages, the session log, console lines and the break poll.
#include "session/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "codec/date_stamp.h"
#include "platform/file.h"
#include "platform/host.h"
#include "session/options.h"
#include "session/session.h"

namespace vk {

const char* const banner = "VOSKEL 0.4";

namespace {

const char* const status_prefixes[] = {
    " Receive messages: ",     " Send messages: ",       "Err=Argument: ",   "Err=File: ",
    "Err=Server not found: ",  "Err=Port not opened",    "Err=Connection  ", "Err=",
    " Opening connection to ", " Transferring message ",
};

File log_file;  // open only for the one entry, header or chunk being written

// Every status line and the log header are composed here, apart from the link's buffers,
// so that a status posted in the middle of a dialogue step changes nothing of it.
char status_line[status_line_size];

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
    if (text == nullptr) text = "";
    // A longer line (a long server reply, a long path) is cut to what the buffer holds.
    int prefix_length = static_cast<int>(std::strlen(prefix));
    int text_length = static_cast<int>(std::strlen(text));
    if (text_length > status_line_size - 1 - prefix_length) {
        text_length = status_line_size - 1 - prefix_length;
    }
    std::memmove(status_line + prefix_length, text, text_length);
    std::memcpy(status_line, prefix, prefix_length);
    status_line[prefix_length + text_length] = '\0';
    if (console_shows(kind)) print_line(status_line);
    log_line(status_line);
}

void post_note(const char* prefix, const char* text) {
    size_t n = std::strlen(prefix);
    size_t length = std::strlen(text);
    if (length > status_line_size - 1 - n) length = status_line_size - 1 - n;
    std::memcpy(status_line, prefix, n);
    std::memcpy(status_line + n, text, length);
    status_line[n + length] = '\0';
    if (options.verbosity >= 4) print_line(status_line);
    log_line(status_line);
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
    int length = std::snprintf(status_line, status_line_size, "\n%s  ", banner);
    format_date_stamp(status_line + length, start_time);
    length += static_cast<int>(std::strlen(status_line + length));
    status_line[length++] = '\n';
    status_line[length] = '\0';
    file_puts(log_file, status_line);
    file_close(log_file);
}

void post_link_notice(LinkNotice notice, const char* text) {
    switch (notice) {
        case LinkNotice::Opening:
            post_status(StatusKind::Opening, text);
            break;
        case LinkNotice::ServerNotFound:
            post_status(StatusKind::ServerNotFound, text);
            break;
        case LinkNotice::PortNotOpened:
            post_status(StatusKind::PortNotOpened, text);
            break;
        case LinkNotice::ConnectionError:
            post_status(StatusKind::ConnectionError, text);
            break;
        case LinkNotice::ServerError:
            post_status(StatusKind::ServerError, text);
            break;
        case LinkNotice::Dialogue:
            if (options.verbosity >= 4) log_line(text);
            break;
    }
}

const char* last_status_line() {
    return status_line;
}

void print_line(const char* text) {
    console_write_line(text);
}

void poll_break() {
    break_act();
}

}  // namespace vk
