// Piping messages to the delivery command, and judging how it ended.
#include "pop3/delivery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/server_link.h"
#include "platform/process.h"
#include "platform/stack.h"
#include "pop3/message_store.h"
#include "session/status.h"

namespace vk {

namespace {

// sysexits.h: a temporary failure, to be tried again later.
constexpr int ex_tempfail = 75;

DeliveryResult result;

// "Err=Delivery command " + what + (": " and the first line of its standard error).
void post_end(const char* what) {
    char line[line_buffer_size];
    if (result.error_line[0] != '\0') {
        std::snprintf(line, sizeof line, "Delivery command %s: %s", what, result.error_line);
    } else {
        std::snprintf(line, sizeof line, "Delivery command %s", what);
    }
    post_status(StatusKind::ServerError, line);
}

}  // namespace

bool delivering() {
    return stack_delivery_command() != nullptr;
}

bool start_delivery() {
    if (delivery_start(stack_delivery_command(), message_file)) return true;
    char line[line_buffer_size];
    std::snprintf(line, sizeof line, "Delivery command cannot be started: %s",
                  std::strerror(errno));
    post_status(StatusKind::ServerError, line);
    return false;
}

DeliveryEnd finish_delivery(bool text_whole) {
    if (!text_whole) {
        delivery_abort(message_file);
        return DeliveryEnd::Failed;
    }
    // A command that stopped reading early (a write that met a closed pipe) is judged
    // by its exit status all the same.
    delivery_finish(message_file, result);
    char what[64];
    switch (result.outcome) {
        case DeliveryOutcome::Exited:
            if (result.status == 0) return DeliveryEnd::Delivered;
            if (result.status == ex_tempfail) {
                post_end("deferred the message (exit 75), left on the server");
                return DeliveryEnd::Deferred;
            }
            std::snprintf(what, sizeof what, "failed (exit %d)", result.status);
            break;
        case DeliveryOutcome::Signalled:
            std::snprintf(what, sizeof what, "failed (signal %d)", result.status);
            break;
        case DeliveryOutcome::Stalled:
            std::snprintf(what, sizeof what, "stopped: no progress for %d s",
                          stack_inactive_seconds());
            break;
    }
    post_end(what);
    return DeliveryEnd::Failed;
}

void abort_delivery() {
    delivery_abort(message_file);
}

}  // namespace vk
