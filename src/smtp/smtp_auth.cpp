// SMTP authentication (SmtpAuth): CRAM-MD5, LOGIN and PLAIN, in that order, each only
// when the EHLO reply lists it; with AUTH_OAUTH2 set, XOAUTH2 or OAUTHBEARER alone.
#include "smtp/smtp_auth.h"

#include <cstdio>
#include <cstring>

#include "codec/base64.h"
#include "codec/md5.h"
#include "link/oauth2_login.h"
#include "link/server_extensions.h"
#include "link/server_link.h"
#include "platform/stack.h"
#include "session/options.h"
#include "session/session.h"
#include "session/status.h"

namespace vk {

namespace {

// An encoded answer before it goes out: user name, password or PLAIN credentials,
// wiped after each use.
char auth_text[line_buffer_size];

// The PLAIN credentials before base64 (NUL, user, NUL, password), wiped once encoded.
char plain_credentials[line_buffer_size];

// Base64 of length bytes needs 4 * ceil(length / 3) characters and a terminator.
bool base64_fits(int length, int room) {
    return (length + 2) / 3 * 4 + 1 <= room;
}

int length_of(const char* text) {
    return static_cast<int>(std::strlen(text));
}

// Refuses a mechanism on our side, with the reason where a refused reply would stand.
bool refuse(const char* reason) {
    post_status(StatusKind::ServerError, reason);
    return false;
}

// Sends prefix and auth_text, the secret masked, then wipes it.
bool send_auth_secret(ReplyStart accept, const char* prefix) {
    bool accepted = link_secret(accept, prefix, auth_text);
    std::memset(auth_text, 0, sizeof auth_text);
    return accepted;
}

bool auth_cram_md5(const char* user, const char* password) {
    if (!link_command(smtp_intermediate, "AUTH CRAM-MD5")) return false;
    const char* challenge = std::strlen(reply_buffer) > 4 ? reply_buffer + 4 : "";
    const char* response = cram_md5_response(user, password, challenge);
    if (response == nullptr) {
        refuse("CRAM-MD5 challenge too long");
        // The server waits for an answer: "*" cancels the exchange (RFC 4954 4).
        link_command(smtp_completed, "*");
        return false;
    }
    return link_secret(smtp_completed, "", response);
}

bool auth_login(const char* user, const char* password) {
    if (!base64_fits(length_of(user), line_buffer_size) ||
        !base64_fits(length_of(password), line_buffer_size)) {
        return refuse("AUTH LOGIN credentials too long");
    }
    if (!link_command(smtp_intermediate, "AUTH LOGIN")) return false;
    base64_encode_string(user, auth_text);
    // The user name is no secret: its line is shown whole.
    bool accepted = link_command(smtp_intermediate, "%s", auth_text);
    std::memset(auth_text, 0, sizeof auth_text);
    if (!accepted) return false;
    base64_encode_string(password, auth_text);
    return send_auth_secret(smtp_completed, "");
}

bool auth_plain(const char* user, const char* password) {
    static constexpr char prefix[] = "AUTH PLAIN ";
    constexpr int prefix_length = sizeof prefix - 1;
    int user_length = length_of(user);
    int password_length = length_of(password);
    int length = user_length + password_length + 2;
    if (length > line_buffer_size || !base64_fits(length, line_buffer_size - prefix_length)) {
        return refuse("AUTH PLAIN credentials too long");
    }
    // NUL, user, NUL, password: no authorisation identity (RFC 4616).
    plain_credentials[0] = '\0';
    std::memcpy(plain_credentials + 1, user, static_cast<size_t>(user_length));
    plain_credentials[user_length + 1] = '\0';
    std::memcpy(plain_credentials + user_length + 2, password,
                static_cast<size_t>(password_length));
    base64_encode(plain_credentials, auth_text, length);
    std::memset(plain_credentials, 0, static_cast<size_t>(length));
    return send_auth_secret(smtp_completed, prefix);
}

// AUTH XOAUTH2 or OAUTHBEARER with the token as initial response. A "334" reply is the
// error challenge: its status is shown, and the answer the mechanism prescribes draws
// the server's final refusal.
bool auth_oauth2(OAuth2Mechanism mechanism, const char* user, const char* token) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "AUTH %s ", oauth2_name(mechanism));
    int shown = oauth2_format(prefix, mechanism, user, token, options.smtp_host, options.smtp_port);
    if (shown < 0) return refuse("OAuth token too long");
    send_secret_text(sasl_line, shown);
    oauth2_wipe();
    if (!await_reply(smtp_positive)) return false;
    if (reply_buffer[0] == '2') return true;
    oauth2_post_error_challenge(4);
    send_text(oauth2_error_response(mechanism));
    return await_reply(smtp_completed);
}

// With AUTH_OAUTH2 set, the one mechanism tried, when the EHLO reply lists it.
bool oauth2_accepted(OAuth2Mechanism mechanism, const char* user, const char* token) {
    uint32_t listed =
        mechanism == OAuth2Mechanism::XOAuth2 ? ext_auth_xoauth2 : ext_auth_oauthbearer;
    if (!ehlo_lists(listed)) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "AUTH %s not offered by the server",
                      oauth2_name(mechanism));
        return refuse(reason);
    }
    if (!secret_may_go("OAuth token")) return false;
    return auth_oauth2(mechanism, user, token);
}

}  // namespace

SessionState smtp_auth() {
    const AuthChoice choice = options.auth_choice;
    const char* user = options.esmtp_user;
    const char* password = options.esmtp_password;  // set: only a password leads here
    bool success = false;
    const OAuth2Mechanism oauth2 = stack_oauth2_mechanism();
    if (oauth2 != OAuth2Mechanism::Off) {
        success = oauth2_accepted(oauth2, user, password);
        forget_secret(options.esmtp_password);
        stack_wipe_sent(stack_connection());
        if (server_link.link_status != 0) return SessionState::SmtpQuit;
        return success || choice == AuthChoice::AnyAuth ? SessionState::SmtpEntry
                                                        : SessionState::SmtpQuit;
    }
    // Each mechanism runs while none has succeeded, when it is chosen or any will do, and
    // only when the EHLO reply lists it: a server that offers AUTH only after STARTTLS
    // must not get the password in the clear. Once the link is gone nothing more is tried.
    // LOGIN and PLAIN carry the password itself: over a link that may not carry it they
    // count as refused, said once (CRAM-MD5 sends only a digest).
    bool clear_text_said = false;
    auto wanted = [&](AuthChoice mechanism, uint32_t listed, const char* not_offered,
                      const char* carries_password) {
        if (success || server_link.link_status != 0) return false;
        if (choice != AuthChoice::AnyAuth && choice != mechanism) return false;
        if (!ehlo_lists(listed)) {
            if (choice == mechanism) refuse(not_offered);
            return false;
        }
        if (carries_password == nullptr || secret_may_go(nullptr)) return true;
        if (!clear_text_said) secret_may_go(carries_password);
        clear_text_said = true;
        return false;
    };
    if (wanted(AuthChoice::CramMd5, ext_auth_cram_md5, "AUTH CRAM-MD5 not offered by the server",
               nullptr))
        success = auth_cram_md5(user, password);
    if (wanted(AuthChoice::Login, ext_auth_login, "AUTH LOGIN not offered by the server",
               "AUTH LOGIN"))
        success = auth_login(user, password);
    if (wanted(AuthChoice::Plain, ext_auth_plain, "AUTH PLAIN not offered by the server",
               "AUTH PLAIN"))
        success = auth_plain(user, password);
    if (choice == AuthChoice::AnyAuth && !ehlo_lists(ext_auth_cram_md5) &&
        !ehlo_lists(ext_auth_login) && !ehlo_lists(ext_auth_plain)) {
        refuse("AUTH not offered by the server");
    }
    // The replies came, so the lines with the password are out: no copy of them stays.
    forget_secret(options.esmtp_password);
    stack_wipe_sent(stack_connection());
    if (server_link.link_status != 0) return SessionState::SmtpQuit;
    return success || choice == AuthChoice::AnyAuth ? SessionState::SmtpEntry
                                                    : SessionState::SmtpQuit;
}

}  // namespace vk
