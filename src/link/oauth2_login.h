// OAuth 2.0 logins: the client messages of the SASL mechanisms XOAUTH2 and OAUTHBEARER
// (RFC 7628) and the handling of their error challenge, for the POP3 and SMTP logins.
// The token is a secret like a password: the line that carries it is masked in the log
// and overwritten once sent.
#pragma once

#include <cstdint>

#include "platform/stack.h"

namespace vk {

// The AUTH line with its initial response and a terminator: RFC 4954 4 allows 12288
// octets with CR LF, so that a token of a few kilobytes fits in one line.
constexpr int sasl_line_size = 12288 - 2 + 1;
extern char sasl_line[sasl_line_size];  // written by oauth2_format, sent by the logins

// "XOAUTH2" or "OAUTHBEARER"; "" for Off.
const char* oauth2_name(OAuth2Mechanism mechanism);

// Writes prefix and then the base64 client response of mechanism into sasl_line:
//   XOAUTH2      "user=USER^Aauth=Bearer TOKEN^A^A"
//   OAUTHBEARER  "n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A"
// (^A is the byte 0x01; host and port are the server as the user named it). Returns the
// length of prefix, the part a log copy may show; -1 (sasl_line empty) when the line
// would not fit. user, token and host are set (the phases pass their own settings).
int oauth2_format(const char* prefix, OAuth2Mechanism mechanism, const char* user,
                  const char* token, const char* host, uint16_t port);

// Overwrites sasl_line once its line is sent.
void oauth2_wipe();

// The reply buffer holds an error challenge whose base64 text begins at offset ("334 "
// or "+ "): decodes that text in place (a JSON object such as {"status":"401",...};
// control characters become '?') and gives the line as ServerError, so that the user
// sees why the token was refused. Posts nothing when the challenge carries no text.
void oauth2_post_error_challenge(int offset);

// The client's answer to an error challenge, after which the server sends its final
// refusal: the empty response for XOAUTH2, one byte 0x01 ("AQ==") for OAUTHBEARER
// (RFC 7628 3.2.3).
const char* oauth2_error_response(OAuth2Mechanism mechanism);

}  // namespace vk
