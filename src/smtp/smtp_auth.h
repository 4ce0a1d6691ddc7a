// SMTP authentication, the SmtpAuth state of the SMTP phase.
#pragma once

#include "session/session.h"

namespace vk {

// CRAM-MD5, LOGIN, PLAIN, each when chosen or under AnyAuth until one succeeds, and only
// when the EHLO reply lists it (credentials masked in the log); with AUTH_OAUTH2 set the
// token with that mechanism alone (next states: the table in session/session.cpp). The
// password's copy is overwritten afterwards.
SessionState smtp_auth();

}  // namespace vk
