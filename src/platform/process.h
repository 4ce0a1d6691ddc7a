// The delivery command: a child process that takes one message on its standard input.
//
// The command runs as /bin/sh -c COMMAND in a process group of its own, its standard
// input a pipe that the program writes the message into through a File (binary: bytes
// unchanged), its standard output the program's, its standard error a pipe of which the
// first line is kept for the error line. A full pipe is waited on, and the command's
// standard error drained meanwhile, at most INACTIVE seconds without progress; then the
// command counts as stalled. One command runs at a time.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vk {

enum class DeliveryOutcome : uint8_t {
    Exited,     // ended with an exit status (status)
    Signalled,  // ended by a signal (status: its number)
    Stalled,    // no progress for INACTIVE seconds: it was killed
};

// Longest first line of the command's standard error kept, with the terminator.
constexpr int delivery_line_size = 256;

struct DeliveryResult {
    DeliveryOutcome outcome = DeliveryOutcome::Exited;
    int status = 0;
    char error_line[delivery_line_size] = {};  // first line of its standard error, no LF
};

// Starts command with input open on the write end of its standard input. False (errno
// kept) when it cannot be started.
bool delivery_start(const char* command, File& input);

// Closes input (what is buffered goes out first), so that the command sees the end of
// the message, and waits for it to end, at most INACTIVE seconds without progress (then
// it is killed). Fills result.
void delivery_finish(File& input, DeliveryResult& result);

// Kills the command (its whole process group) and reaps it, closing input: a message
// that is not complete must not be delivered. Nothing when no command runs.
void delivery_abort(File& input);

// For the file layer: waits until the pipe of file can take bytes again (true), or until
// INACTIVE seconds passed without progress (false; the command counts as stalled).
bool delivery_wait_writable(File& file);

}  // namespace vk
