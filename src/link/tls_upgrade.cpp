// The STLS and STARTTLS dialogues before the handshake.
#include "link/tls_upgrade.h"

#include <cstring>

#include "link/server_extensions.h"
#include "link/server_link.h"
#include "platform/stack.h"

namespace vk {

namespace {

// The greeting, handed back in the reply buffer after the upgrade (APOP's time stamp).
char kept_greeting[line_buffer_size];

enum class Offer : uint8_t {
    None,    // nothing offered: the dialogue goes on in the clear
    Agreed,  // the server waits for the handshake
    Failed,  // refused, or the link failed (reported)
};

// A refusal of an upgrade that was asked for or offered: the connection ends here.
Offer refused(const char* why) {
    if (server_link.link_status == 0) {
        stack_fail(*server_link.connection, why);
        server_link.link_status = -1;
        report_link_error();
    }
    return Offer::Failed;
}

// A link that failed during a probe was reported there.
Offer not_offered() {
    return server_link.link_status == 0 ? Offer::None : Offer::Failed;
}

Offer request_stls(TlsUpgrade asked) {
    if (asked == TlsUpgrade::WhenOffered) {
        // A server without CAPA (RFC 1939 alone) offers nothing.
        if (!link_probe(pop_positive, "CAPA")) return not_offered();
        bool listed = false;
        if (!await_listing("STLS", listed)) return Offer::Failed;
        if (!listed) return Offer::None;
    }
    return link_probe(pop_positive, "STLS") ? Offer::Agreed : refused("Server refused STLS");
}

Offer request_starttls(TlsUpgrade asked, const char* domain) {
    ehlo_clear();
    server_link.noting_extensions = true;
    bool accepted = link_probe(smtp_completed, "EHLO %s", domain);
    server_link.noting_extensions = false;
    bool offered = accepted && ehlo_lists(ext_starttls);
    // Nothing the server said before TLS holds after it (RFC 3207 4.2), nor for a
    // dialogue that goes on in the clear with its own EHLO or HELO.
    ehlo_clear();
    if (server_link.link_status != 0) return Offer::Failed;
    if (asked == TlsUpgrade::WhenOffered && !offered) return Offer::None;
    if (!accepted) return refused("Server refused EHLO before STARTTLS");
    return link_probe(smtp_completed, "STARTTLS") ? Offer::Agreed
                                                  : refused("Server refused STARTTLS");
}

}  // namespace

bool upgrade_link(LinkProtocol protocol, const char* domain) {
    StackConnection& c = *server_link.connection;
    TlsUpgrade asked = stack_tls_upgrade(c);
    if (asked == TlsUpgrade::None) return true;
    std::memcpy(kept_greeting, reply_buffer, sizeof kept_greeting);
    Offer offer =
        protocol == LinkProtocol::Pop3 ? request_stls(asked) : request_starttls(asked, domain);
    if (offer == Offer::Failed) return false;
    if (offer == Offer::Agreed) {
        bool encrypted = stack_start_tls(c);
        give_tls_summary();
        if (!encrypted) {
            server_link.link_status = -1;
            report_link_error();
            return false;
        }
    }
    std::memcpy(reply_buffer, kept_greeting, sizeof reply_buffer);
    return true;
}

}  // namespace vk
