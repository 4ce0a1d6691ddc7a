// The XOAUTH2 and OAUTHBEARER client messages.
#include "link/oauth2_login.h"

#include <cstdio>
#include <cstring>

#include "codec/base64.h"
#include "link/server_link.h"

namespace vk {

char sasl_line[sasl_line_size];

namespace {

// The server's error challenge, decoded before it is shown.
char decoded_challenge[line_buffer_size];

// The client response before base64: at most what the rest of sasl_line can carry.
constexpr int payload_size = sasl_line_size / 4 * 3;
struct Payload {
    char text[payload_size];
    int length;
};
Payload payload;  // holds the token while a line is built; wiped right after

// Appends text; false once it does not fit. With saslname, ',' and '=' are written as
// "=2C" and "=3D" (RFC 5801 4: the authorisation identity of the GS2 header).
bool append(Payload& p, const char* text, bool saslname = false) {
    for (; *text != '\0'; ++text) {
        const char* piece = saslname && *text == ','   ? "=2C"
                            : saslname && *text == '=' ? "=3D"
                                                       : nullptr;
        int length = piece != nullptr ? 3 : 1;
        if (p.length + length > payload_size) return false;
        if (piece != nullptr) {
            std::memcpy(p.text + p.length, piece, 3);
        } else {
            p.text[p.length] = *text;
        }
        p.length += length;
    }
    return true;
}

bool build_payload(Payload& p, OAuth2Mechanism mechanism, const char* user, const char* token,
                   const char* host, uint16_t port) {
    p.length = 0;
    if (mechanism == OAuth2Mechanism::XOAuth2) {
        return append(p, "user=") && append(p, user) && append(p, "\001auth=Bearer ") &&
               append(p, token) && append(p, "\001\001");
    }
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));
    return append(p, "n,a=") && append(p, user, true) && append(p, ",\001host=") &&
           append(p, host) && append(p, "\001port=") && append(p, port_text) &&
           append(p, "\001auth=Bearer ") && append(p, token) && append(p, "\001\001");
}

}  // namespace

const char* oauth2_name(OAuth2Mechanism mechanism) {
    switch (mechanism) {
        case OAuth2Mechanism::XOAuth2:
            return "XOAUTH2";
        case OAuth2Mechanism::OAuthBearer:
            return "OAUTHBEARER";
        case OAuth2Mechanism::Off:
            break;
    }
    return "";
}

int oauth2_format(const char* prefix, OAuth2Mechanism mechanism, const char* user,
                  const char* token, const char* host, uint16_t port) {
    sasl_line[0] = '\0';
    int prefix_length = static_cast<int>(std::strlen(prefix));
    bool built = build_payload(payload, mechanism, user, token, host, port);
    int encoded = (payload.length + 2) / 3 * 4;
    int shown = -1;
    if (built && prefix_length + encoded < sasl_line_size) {
        std::memcpy(sasl_line, prefix, static_cast<size_t>(prefix_length));
        base64_encode(payload.text, sasl_line + prefix_length, payload.length);
        shown = prefix_length;
    }
    std::memset(&payload, 0, sizeof payload);
    return shown;
}

void oauth2_wipe() {
    std::memset(sasl_line, 0, sizeof sasl_line);
}

void oauth2_post_error_challenge(int offset) {
    int length = static_cast<int>(std::strlen(reply_buffer));
    if (offset > length) offset = length;
    // The decoded text is shorter than its base64, so it fits where the base64 stood.
    int count = base64_decode(reply_buffer + offset, decoded_challenge);
    if (count == 0) return;
    for (int i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(decoded_challenge[i]);
        reply_buffer[offset + i] = c < 0x20 || c == 0x7F ? '?' : decoded_challenge[i];
    }
    reply_buffer[offset + count] = '\0';
    if (server_link.notice != nullptr) server_link.notice(LinkNotice::ServerError, reply_buffer);
}

const char* oauth2_error_response(OAuth2Mechanism mechanism) {
    return mechanism == OAuth2Mechanism::OAuthBearer ? "AQ==" : "";
}

}  // namespace vk
