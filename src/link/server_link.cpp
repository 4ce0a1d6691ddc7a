// The server connection: opening, command lines and reply judging.
#include "link/server_link.h"

#include "run/options.h"
#include "run/status.h"

namespace vk {

char reply_buffer[line_buffer_size];
char command_buffer[line_buffer_size];
ServerLink server_link;

int open_server(const char*, uint16_t, const char*) {
    return 0;
}

int send_command(int) {
    return 0;
}

int await_reply(char accept1, char accept2) {
    return await_reply_within(accept1, accept2, 0);
}

int await_reply_within(char, char, int) {
    return 0;
}

int close_server() {
    return 1;
}

void report_link_error() {}

}  // namespace vk
