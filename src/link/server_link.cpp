// The server connection: opening, command lines and reply judging.
#include "link/server_link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/server_extensions.h"

namespace vk {

char reply_buffer[line_buffer_size];
char command_buffer[line_buffer_size];
ServerLink server_link;

namespace {

// More lines than any real server sends in one reply (the longest, an EHLO reply, has a
// few dozen): a peer that goes on for ever is a broken link, not a reply.
constexpr int max_reply_lines = 300;

// The masked log copy of a command; the command buffer itself must go out unchanged.
char masked_copy[line_buffer_size];

void notify(LinkNotice notice, const char* text) {
    if (server_link.notice != nullptr) server_link.notice(notice, text);
}

StackConnection& link_connection() {
    if (server_link.connection == nullptr) server_link.connection = &stack_connection();
    return *server_link.connection;
}

// Reads the next non-empty reply line whole, up to its line end, into the reply buffer:
// its first 1023 characters are kept (without CR LF), the rest of a longer line is read
// and dropped, so that its tail is never taken for the next reply. A line that the
// closing connection leaves without its line end is no reply: its bytes are dropped and
// the next wait finds the connection gone. Returns the length kept, or 0 when a wait
// failed (link_status set).
int take_reply_line(StackConnection& c, int64_t deadline) {
    int kept = 0;      // characters of the line in the reply buffer
    bool cut = false;  // the line had more characters than the buffer holds
    for (;;) {
        if (stack_wait_input_until(c, deadline, server_link.link_status) != 0) return 0;
        const char* bytes = nullptr;
        int held = stack_peek(c, bytes);
        const char* lf =
            static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(held)));
        int text = lf != nullptr ? static_cast<int>(lf - bytes) : held;
        int copy = std::min(text, line_buffer_size - 1 - kept);
        std::memcpy(reply_buffer + kept, bytes, static_cast<size_t>(copy));
        kept += copy;
        if (copy < text) cut = true;
        stack_consume(c, lf != nullptr ? text + 1 : held);
        if (lf == nullptr) continue;  // a long line, or the rest of a closing connection
        // The CR of CR LF is dropped only when it is the line's own last character.
        if (!cut && kept > 0 && reply_buffer[kept - 1] == '\r') --kept;
        reply_buffer[kept] = '\0';
        if (kept > 0) return kept;
        cut = false;  // an empty line is skipped without being judged
    }
}

}  // namespace

bool open_server(const char* host, uint16_t port, const char* user) {
    if (user == nullptr) user = "";
    // A host or user name too long for one line is cut: the text is only shown.
    std::snprintf(reply_buffer, sizeof reply_buffer, "%s:%d  %s", host, port, user);
    notify(LinkNotice::Opening, reply_buffer);

    if (stack_resolve(host) == 0) {
        notify(LinkNotice::ServerNotFound, host);
        return false;
    }
    StackConnection& c = link_connection();
    if (stack_open(c, port, host) == 0) {
        notify(LinkNotice::PortNotOpened, "");
        return false;
    }
    if (stack_wait_open(c, stack_socket_delay(), server_link.link_status) != 0) {
        report_link_error();
        return false;
    }
    return true;
}

bool link_command(const char* accept, int shown, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(command_buffer, sizeof command_buffer, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= line_buffer_size) {
        // Cut, the line would be another command; nothing of a secret stays behind.
        std::memset(command_buffer, 0, sizeof command_buffer);
        notify(LinkNotice::ServerError, "Command line too long");
        return false;
    }
    send_command(shown);
    if (shown >= 0) std::memset(command_buffer, 0, sizeof command_buffer);
    return await_reply(accept[0], accept[1] != '\0' ? accept[1] : accept[0]);
}

bool send_command(int shown) {
    if (shown < 0) {
        notify(LinkNotice::Dialogue, command_buffer);
    } else if (server_link.notice != nullptr) {
        int length = static_cast<int>(std::strlen(command_buffer));
        int kept = shown < length ? shown : length;
        constexpr int mask_length = 4;
        if (kept > line_buffer_size - 1 - mask_length) kept = line_buffer_size - 1 - mask_length;
        std::memcpy(masked_copy, command_buffer, static_cast<size_t>(kept));
        std::memcpy(masked_copy + kept, "****", mask_length + 1);
        notify(LinkNotice::Dialogue, masked_copy);
    }
    return stack_write_line(link_connection(), command_buffer) != 0;
}

bool await_reply(char accept1, char accept2) {
    return await_reply_within(accept1, accept2, stack_socket_delay());
}

bool await_reply_within(char accept1, char accept2, int delay) {
    StackConnection& c = link_connection();
    // The reply as a whole is bounded from the command on, not each line by itself.
    int64_t deadline = delay > 0 ? stack_clock_ms() + delay * 1000LL : -1;
    for (int lines = 0;; ++lines) {
        if (lines == max_reply_lines) {
            stack_fail(c, "Reply too long");
            server_link.link_status = -1;
            report_link_error();
            return false;
        }
        int length = take_reply_line(c, deadline);
        if (length == 0) {
            report_link_error();
            return false;
        }
        bool accepted = reply_buffer[0] == accept1 || reply_buffer[0] == accept2;
        if (accepted && server_link.noting_extensions) ehlo_take_line(reply_buffer);
        notify(accepted ? LinkNotice::Dialogue : LinkNotice::ServerError, reply_buffer);
        // A line of three characters or fewer is always final.
        if (length < 4 || reply_buffer[3] != '-') return accepted;
    }
}

void close_server() {
    StackConnection& c = link_connection();
    stack_close(c);
    stack_wait_closed(c, stack_socket_delay(), server_link.link_status);
}

void report_link_error() {
    reply_buffer[0] = '\0';
    if (server_link.link_status < 0) {
        const char* text = stack_error_text(link_connection());
        if (text != nullptr) {
            // The stack's texts are under 80 characters; a longer one is still cut to fit.
            std::snprintf(reply_buffer, sizeof reply_buffer, "%s", text);
        }
    }
    notify(LinkNotice::ConnectionError, reply_buffer);
}

}  // namespace vk
