// Delivery through a command (DELIVERY_COMMAND): each message is piped to it with LF
// line ends instead of being stored in a file, and counts as stored only when the
// command exits 0.
#pragma once

namespace vk {

// Whether DELIVERY_COMMAND is set.
bool delivering();

// Starts the command for the current message, with message_file writing into its
// standard input. False after posting "Err=Delivery command cannot be started: " and
// the reason.
bool start_delivery();

// How the delivery of one message ended.
enum class DeliveryEnd : unsigned char {
    Delivered,  // the command exited 0
    Deferred,   // it exited 75 (EX_TEMPFAIL): the message stays on the server, the next follows
    Failed,     // anything else: the message stays on the server and the phase ends
};

// Ends the current delivery. With text_whole (the text came to its end line) the
// command's input is closed and its end awaited (INACTIVE seconds without progress at
// most); otherwise the command is killed, so that nothing cut short is delivered. Posts
// an "Err=Delivery command ..." line with the exit status (or signal, or the stall) and
// the first line of its standard error for every end but Delivered.
DeliveryEnd finish_delivery(bool text_whole);

// Kills a command still running (for the break handling).
void abort_delivery();

}  // namespace vk
