// Sending a message text after DATA: header rewriting, dot-stuffing, the end line.
#pragma once

namespace vk {

// Streams queue_file to the server. Returns 1 when everything up to the final "." line
// has been taken by the stack and flushed; 0 when the connection was lost (link_status
// 1, the loss posted).
int transmit_message();

}  // namespace vk
