// A phase's password or OAuth 2.0 token from its command in the stack file
// (POP3_PASSWORD_COMMAND, SMTP_PASSWORD_COMMAND), for -p and -e given without one: the
// way to a password manager, or to a token helper whose tokens outgrow the argument area.
#pragma once

#include "platform/stack.h"

namespace vk {

// Runs the phase's command when the arguments gave no password and the stack file names
// one: called as the phase starts, before it connects, so that a token is fresh. Its first
// line of output becomes options.pop_password (or esmtp_password), in the secret copy
// that forget_secret wipes; nothing of it is shown or logged. True when the phase has
// what its login needs; false after ServerError "POP3_PASSWORD_COMMAND failed: exit
// status N: FIRST LINE OF ITS STANDARD ERROR" (or timed out, printed nothing, ...).
bool take_password_from_command(SecretFor phase);

}  // namespace vk
