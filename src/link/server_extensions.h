// The service extensions that the SMTP server's EHLO reply lists (RFC 5321 4.1.1.1).
// The SMTP phase asks which AUTH mechanisms may be sent (RFC 4954 3), so that no
// mechanism, and no password, goes to a server that does not offer it, and which
// parameters MAIL FROM may carry (SIZE, BODY, SMTPUTF8).
#pragma once

#include <cstdint>

namespace vk {

// Bits of ServerExtensions::listed.
constexpr uint32_t ext_auth_cram_md5 = 1u << 0;
constexpr uint32_t ext_auth_login = 1u << 1;
constexpr uint32_t ext_auth_plain = 1u << 2;
constexpr uint32_t ext_auth_xoauth2 = 1u << 3;
constexpr uint32_t ext_auth_oauthbearer = 1u << 4;
constexpr uint32_t ext_pipelining = 1u << 5;  // PIPELINING (RFC 2920)
constexpr uint32_t ext_size = 1u << 6;        // SIZE (RFC 1870)
constexpr uint32_t ext_8bitmime = 1u << 7;    // 8BITMIME (RFC 6152)
constexpr uint32_t ext_smtputf8 = 1u << 8;    // SMTPUTF8 (RFC 6531)
constexpr uint32_t ext_starttls = 1u << 9;    // STARTTLS (RFC 3207)

struct ServerExtensions {
    uint32_t listed = 0;     // the ext_ bits of the last EHLO reply; written by ehlo_take_line
    int lines = 0;           // accepted lines of that reply taken so far
    int64_t size_limit = 0;  // the largest message SIZE announces; 0: none announced
};
extern ServerExtensions server_extensions;

// Forgets what an earlier EHLO reply listed (before EHLO is sent).
void ehlo_clear();

// Notes the extensions one accepted EHLO reply line lists ("250-AUTH LOGIN PLAIN", and
// the older "250-AUTH=LOGIN PLAIN"). Keywords and mechanisms match in either case; the
// first line (the server's name and greeting) lists nothing.
void ehlo_take_line(const char* line);

// Whether the last EHLO reply listed every bit of extensions.
bool ehlo_lists(uint32_t extensions);

}  // namespace vk
