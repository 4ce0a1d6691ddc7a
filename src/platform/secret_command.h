// Running a command that prints a secret (a password manager, an OAuth 2.0 token helper):
// its first line of standard output is the secret, and nothing of that output goes
// anywhere but into the caller's buffer.
#pragma once

#include <cstdint>

namespace vk {

enum class SecretOutcome : uint8_t {
    Taken,     // the command ended with status 0 and printed a first line
    Failed,    // it ended with another status, or by a signal
    TimedOut,  // it did not end within the delay; it was killed
    Silent,    // it ended with status 0, but its first line was empty
    TooLong,   // its first line did not fit in the buffer
    NotRun,    // it could not be started (the reason in error_line)
};

// The first line of the command's standard error, cut to fit: what it says when it fails.
constexpr int secret_error_line_size = 256;

struct SecretCommandResult {
    SecretOutcome outcome = SecretOutcome::NotRun;
    int exit_status = -1;  // the status it ended with; -1 when it did not end by itself
    int signal = 0;        // the signal that ended it, 0 when none
    char error_line[secret_error_line_size] = {};
};

// Runs command by /bin/sh -c, with standard input from /dev/null, in a process group of
// its own, and takes the first line of its standard output (without CR LF) into secret
// (at most size - 1 characters and a terminator). Waits at most delay seconds (0: no
// limit) for the command to end, else kills its process group. The rest of the output
// is read and dropped; every copy of it is overwritten. A break kills the command and
// then takes effect (break_act). secret is empty unless the outcome is Taken.
SecretCommandResult run_secret_command(const char* command, char* secret, int size, int delay);

}  // namespace vk
