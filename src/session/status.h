// Status messages, the session log, console lines and the break poll.
#pragma once

#include <cstdint>

#include "link/server_link.h"

namespace vk {

// 1023 characters and a terminator: a status line holds a whole reply line.
constexpr int status_line_size = 1024;

enum class StatusKind : uint8_t {
    ReceiveCount,
    SendCount,
    ArgumentError,
    FileError,
    ServerNotFound,
    PortNotOpened,  // the text is ignored
    ConnectionError,
    ServerError,  // the text is a reply line, or the reason of a local refusal
    Opening,
    Transferring,
    Skipping,  // a message left on the server unfetched (MAX_MESSAGE_SIZE)
};

// What a status line of a kind begins with, and the least verbosity at which the
// console shows it (1 the two count lines, 2 the errors, 3 the rest); the log gets
// every line at any verbosity.
struct StatusForm {
    StatusKind kind;
    const char* prefix;
    uint16_t console_level;
};
inline constexpr StatusForm status_forms[] = {
    {StatusKind::ReceiveCount, " Receive messages: ", 1},
    {StatusKind::SendCount, " Send messages: ", 1},
    {StatusKind::ArgumentError, "Err=Argument: ", 2},
    {StatusKind::FileError, "Err=File: ", 2},
    {StatusKind::ServerNotFound, "Err=Server not found: ", 2},
    {StatusKind::PortNotOpened, "Err=Port not opened", 2},
    {StatusKind::ConnectionError, "Err=Connection  ", 2},
    {StatusKind::ServerError, "Err=", 2},
    {StatusKind::Opening, " Opening connection to ", 3},
    {StatusKind::Transferring, " Transferring message ", 3},
    {StatusKind::Skipping, " Skipping message ", 3},
};

// Composes the line for kind in the status line (longer texts cut to fit), prints it
// when the console filter allows, and always passes it to log_line.
void post_status(StatusKind kind, const char* text);

// Composes prefix and text in the status line (cut to fit), shows it on the console at
// verbosity 4 and up and always logs it: for what the run does by itself, such as
// removing what a killed run left.
// level: the verbosity from which the console shows it (3 for what a user should know,
// such as a record of fetched messages that is not trusted).
void post_note(const char* prefix, const char* text, int level = 4);
// Posts, from verbosity 2 and in the log, that the file system of directory gives no
// locks (ENOLCK), so that runs on it at the same time are not kept apart.
void post_no_locks(const char* directory);

// One session log entry "%3ld %s\n" (text mode); nothing without -l. The log is opened
// and closed for every entry; an entry that cannot be written is lost silently.
void log_line(const char* text);

// Appends count bytes unchanged (binary) to the session log; nothing without -l.
void log_raw(const char* bytes, int count);

// Appends the log header "\n%s  %s\n" (banner, date stamp) when -l is set; ends the
// process with status 6 ("Err=File: " and the path) when the log cannot be opened.
void start_log();

// Turns what the server link reports into status lines and log entries (dialogue
// lines at verbosity 4 and up). The driver sets it as server_link.notice.
void post_link_notice(LinkNotice notice, const char* text);

// The line post_status composed last (valid until the next post or log header).
const char* last_status_line();

// Writes text and a line end on the console.
void print_line(const char* text);

// Lets a pending break key take effect (the stack's break handling ends the run).
void poll_break();

// The banner line: the program's name and version.
extern const char* const banner;

}  // namespace vk
