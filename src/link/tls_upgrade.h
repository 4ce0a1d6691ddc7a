// Upgrading the link to TLS after the greeting (POP3 STLS, RFC 2595; SMTP STARTTLS,
// RFC 3207) where the stack's settings ask for it: on a TLS_STARTTLS port always, on
// any other port to a server beyond loopback when it offers TLS (TLS_WHEN_OFFERED). The
// commands and replies are dialogue like any other; the handshake is the stack's.
#pragma once

#include <cstdint>

namespace vk {

enum class LinkProtocol : uint8_t {
    Pop3,  // CAPA, then STLS when it lists STLS
    Smtp,  // EHLO, then STARTTLS when it lists STARTTLS
};

// Called by a phase once the greeting was accepted (it is in the reply buffer, and is
// there again afterwards). domain: the name that the SMTP phase greets with, for the
// EHLO before STARTTLS. True when the dialogue goes on: encrypted, or in the clear when
// nothing was asked or (TLS_WHEN_OFFERED) offered. False when an upgrade was refused or
// failed: the reason is given as ConnectionError and the connection aborted, so that
// nothing more is said in the clear.
bool upgrade_link(LinkProtocol protocol, const char* domain);

}  // namespace vk
