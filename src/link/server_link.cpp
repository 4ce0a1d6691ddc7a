// The server connection: opening, command lines and reply judging.
#include "link/server_link.h"

#include <cstdio>
#include <cstring>

#include "link/server_extensions.h"

namespace vk {

char reply_buffer[line_buffer_size];
char command_buffer[line_buffer_size];
ServerLink server_link;

namespace {

// The masked log copy of a command; the command buffer itself must go out unchanged.
char masked_copy[line_buffer_size];

// Set while the reply to EHLO is read: each accepted line is noted in server_extensions.
bool noting_extensions = false;

void notify(LinkNotice notice, const char* text) {
    if (server_link.notice != nullptr) server_link.notice(notice, text);
}

StackConnection& link_connection() {
    if (server_link.connection == nullptr) server_link.connection = &stack_connection();
    return *server_link.connection;
}

}  // namespace

int open_server(const char* host, uint16_t port, const char* user) {
    if (user == nullptr) user = "";
    // A host or user name too long for one line is cut: the text is only shown.
    std::snprintf(reply_buffer, sizeof reply_buffer, "%s:%d  %s", host, port, user);
    notify(LinkNotice::Opening, reply_buffer);

    server_link.server_address = stack_resolve(host);
    if (server_link.server_address == 0) {
        notify(LinkNotice::ServerNotFound, host);
        return 0;
    }
    StackConnection& c = link_connection();
    if (stack_open(c, server_link.server_address, port, host) == 0) {
        notify(LinkNotice::PortNotOpened, "");
        return 0;
    }
    if (stack_wait_open(c, stack_socket_delay(), server_link.link_status) != 0) {
        report_link_error();
        return 0;
    }
    return 1;
}

int send_command(int shown) {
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
    return stack_write_line(link_connection(), command_buffer);
}

int await_reply(char accept1, char accept2) {
    return await_reply_within(accept1, accept2, stack_socket_delay());
}

int await_reply_within(char accept1, char accept2, int delay) {
    StackConnection& c = link_connection();
    for (;;) {
        // A line of three characters or fewer must not look continued by an old fourth one.
        reply_buffer[3] = '\0';
        for (;;) {
            if (stack_wait_input(c, delay, server_link.link_status) != 0) {
                report_link_error();
                return 0;
            }
            if (stack_read_line(c, reply_buffer, line_buffer_size) > 0) break;
        }
        bool accepted = reply_buffer[0] == accept1 || reply_buffer[0] == accept2;
        if (accepted && noting_extensions) ehlo_take_line(reply_buffer);
        notify(accepted ? LinkNotice::Dialogue : LinkNotice::ServerError, reply_buffer);
        if (reply_buffer[3] != '-') return accepted ? 1 : 0;
    }
}

int await_ehlo_reply(char accept1, char accept2) {
    ehlo_clear();
    noting_extensions = true;
    int accepted = await_reply(accept1, accept2);
    noting_extensions = false;
    return accepted;
}

int close_server() {
    StackConnection& c = link_connection();
    stack_close(c);
    return stack_wait_closed(c, stack_socket_delay(), server_link.link_status);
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
