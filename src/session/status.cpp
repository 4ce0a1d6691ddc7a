// Status messages, the session log, console lines and the break poll.
#include "session/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "codec/date_stamp.h"
#include "platform/file.h"
#include "platform/host.h"
#include "session/options.h"
#include "session/session.h"

namespace vk {

const char* const banner = "VOSKEL 0.4";

namespace {

// Each kind's row stands at the kind's own place, so that a lookup is an index.
constexpr bool forms_in_place() {
    for (size_t i = 0; i < std::size(status_forms); ++i)
        if (static_cast<size_t>(status_forms[i].kind) != i) return false;
    return true;
}
static_assert(forms_in_place(), "status_forms: one row a kind, in the order of StatusKind");
static_assert(std::size(status_forms) == static_cast<size_t>(StatusKind::Skipping) + 1,
              "status_forms: a row for every kind");

File log_file;  // open only for the one entry, header or chunk being written

// Every status line and the log header are composed here, apart from the link's buffers,
// so that a status posted in the middle of a dialogue step changes nothing of it.
char status_line[status_line_size];

}  // namespace

void post_status(StatusKind kind, const char* text) {
    const StatusForm& form = status_forms[static_cast<size_t>(kind)];
    const char* prefix = form.prefix;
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
    if (options.verbosity >= form.console_level) print_line(status_line);
    log_line(status_line);
}

void post_note(const char* prefix, const char* text, int level) {
    size_t n = std::strlen(prefix);
    size_t length = std::strlen(text);
    if (length > status_line_size - 1 - n) length = status_line_size - 1 - n;
    std::memcpy(status_line, prefix, n);
    std::memcpy(status_line + n, text, length);
    status_line[n + length] = '\0';
    if (options.verbosity >= level) print_line(status_line);
    log_line(status_line);
}

void post_no_locks(const char* directory) {
    post_note(" No locks on this file system; runs are not kept apart: ", directory, 2);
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
        case LinkNotice::TlsSummary:
            post_note(" TLS: ", text);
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
