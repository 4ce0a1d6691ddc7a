// Running the password command and reporting its failure.
#include "session/password_command.h"

#include <cstdio>

#include "platform/secret_command.h"
#include "session/options.h"
#include "session/status.h"

namespace vk {

namespace {

// Composes "NAME <what>[: <its standard error>]" and gives it as ServerError.
void report(const char* name, const char* what, const SecretCommandResult& result) {
    char text[status_line_size];
    std::snprintf(text, sizeof text, "%s %s%s%s", name, what,
                  result.error_line[0] != '\0' ? ": " : "", result.error_line);
    post_status(StatusKind::ServerError, text);
}

}  // namespace

bool take_password_from_command(SecretFor phase) {
    bool pop = phase == SecretFor::Pop3;
    const char*& password = pop ? options.pop_password : options.esmtp_password;
    // A password given, or (SMTP) no login asked for: nothing to run.
    if (password != nullptr || (!pop && options.esmtp_user == nullptr)) return true;
    const char* command = stack_password_command(phase);
    const char* name = pop ? "POP3_PASSWORD_COMMAND" : "SMTP_PASSWORD_COMMAND";
    if (command == nullptr) {
        // SMTP without a password greets with EHLO and sends no AUTH. POP3 comes here only
        // when the file lost its command between the argument check and the start.
        if (!pop) return true;
        post_status(StatusKind::ServerError,
                    "No password: -p gives none and POP3_PASSWORD_COMMAND is not set");
        return false;
    }
    char* secret = secret_copy(phase);
    int delay = stack_socket_delay();
    SecretCommandResult result = run_secret_command(command, secret, secret_size, delay);
    char what[64];
    switch (result.outcome) {
        case SecretOutcome::Taken:
            password = secret;
            return true;
        case SecretOutcome::Failed:
            if (result.signal != 0)
                std::snprintf(what, sizeof what, "failed: killed by signal %d", result.signal);
            else
                std::snprintf(what, sizeof what, "failed: exit status %d", result.exit_status);
            break;
        case SecretOutcome::TimedOut:
            std::snprintf(what, sizeof what, "timed out after %d s (SOCKDELAY)", delay);
            break;
        case SecretOutcome::Silent:
            std::snprintf(what, sizeof what, "printed no password (exit status 0)");
            break;
        case SecretOutcome::TooLong:
            std::snprintf(what, sizeof what, "printed a line longer than %d characters",
                          secret_size - 1);
            break;
        case SecretOutcome::NotRun:
            std::snprintf(what, sizeof what, "cannot be run");
            break;
    }
    report(name, what, result);
    return false;
}

}  // namespace vk
