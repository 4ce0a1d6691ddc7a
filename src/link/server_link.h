// The one server connection of the run, command lines and the judging of reply lines.
//
// The reply buffer holds the reply line read last, the command buffer the command line
// formatted last; each has that one meaning. The phases read the reply (and the OAuth
// error challenge is decoded in its place, the greeting put back after a TLS upgrade);
// every other text (counts, queue lines, credentials, message lines) has a buffer of its
// own beside the code that uses it.
#pragma once

#include <cstdint>

#include "platform/stack.h"

namespace vk {

// What the link reports to its user, with the text of each.
enum class LinkNotice : uint8_t {
    Opening,          // "host:port  user", before the connection is opened
    ServerNotFound,   // the host name that does not resolve
    PortNotOpened,    // no text
    ConnectionError,  // the stack's error text, or ""
    ServerError,      // a rejected reply line (the reply buffer)
    Dialogue,         // a command as sent (secrets masked) or an accepted reply line
    TlsSummary,       // what the server presented at a TLS handshake (stack_tls_summary)
};

// 1023 characters and a terminator: the longest reply or command line taken whole.
constexpr int line_buffer_size = 1024;

extern char reply_buffer[line_buffer_size];
extern char command_buffer[line_buffer_size];

struct ServerLink {
    StackConnection* connection = nullptr;  // the stack's connection, set by open_server
    int16_t link_status = 0;  // last wait: 0 dialogue possible, 1 connection gone, -1 a wait failed
    // Set by the SMTP phase around EHLO: each accepted reply line is noted in
    // server_extensions (link/server_extensions.h).
    bool noting_extensions = false;
    // Receives every notice; set by the user of the link (the run driver), nullptr: none.
    void (*notice)(LinkNotice notice, const char* text) = nullptr;
};
extern ServerLink server_link;

// Gives Opening ("%s:%d  %s"), resolves, opens and waits for the connection.
// True when established; false after giving ServerNotFound, PortNotOpened or the
// connection error. Does not clear link_status first.
bool open_server(const char* host, uint16_t port, const char* user);

// What a good reply begins with: its first character is first or other (the same
// character twice where only one will do).
struct ReplyStart {
    char first;
    char other;
};
constexpr ReplyStart pop_positive{'+', '+'};       // "+OK", or "+" and a SASL challenge
constexpr ReplyStart smtp_completed{'2', '2'};     // 2yz
constexpr ReplyStart smtp_intermediate{'3', '3'};  // 3yz: 334 (AUTH), 354 (DATA)
constexpr ReplyStart smtp_positive{'2', '3'};      // either

// The one way a phase sends a command: formats the line from format into the command
// buffer, gives it as Dialogue, sends it and awaits its reply (accepted when it begins
// as accept says). Commands still sent ahead and unanswered are read and dropped first.
// A line over 1023 characters is not sent: it gives ServerError "Command line too
// long". True when the reply is accepted; false when it is refused, the line was not
// sent or the link failed (each reported once).
[[gnu::format(printf, 2, 3)]] bool link_command(ReplyStart accept, const char* format, ...);

// link_command for a command that link_command_ahead may have sent already: when the
// line is, to the letter, the oldest one sent ahead, nothing is sent again and only its
// reply is awaited; else it goes out as by link_command.
[[gnu::format(printf, 2, 3)]] bool link_command_maybe_ahead(ReplyStart accept, const char* format,
                                                            ...);

// link_command for a line that carries a secret: prefix (the command's literal part,
// "PASS ", "AUTH PLAIN ", or "" for a bare SASL answer) and then secret. Only prefix
// and "****" are given as Dialogue, and the command buffer is wiped once the line is out.
bool link_secret(ReplyStart accept, const char* prefix, const char* secret);

// Gives text as Dialogue and sends it with CR LF, for a line held outside the command
// buffer; its reply is awaited apart (await_reply). Commands sent ahead are read and
// dropped first. False when the connection is gone (or the link failed meanwhile; the
// next await_reply reports it).
bool send_text(const char* text);
// The same for a line that carries a secret after its first shown characters (a login
// line longer than the command buffer): only those and "****" are given as Dialogue.
bool send_secret_text(const char* text, int shown);

// What follows the reply to a command sent ahead, for when it must be read and dropped.
enum class AheadReply : uint8_t {
    Reply,       // the reply alone
    ServerText,  // after a '+' reply, a text up to its "." line (RETR)
    ClientText,  // after a '3' (or '2') reply the server waits for a text (DATA): it cannot be
                 // withdrawn, so the connection is then aborted and nothing delivered
};

// Pipelining: formats the line (no secret) into the command buffer and queues it to go
// out with the next wait, ahead of its turn, giving it as Dialogue now. The phase still
// calls link_command_maybe_ahead with the same line in lock-step order, which then only
// awaits its reply; the replies come in the order sent. False (nothing queued) when the
// line does not fit, max_ahead commands (or 16 KiB of lines) wait already or the link is
// down.
[[gnu::format(printf, 2, 3)]] bool link_command_ahead(AheadReply kind, const char* format, ...);

// link_command_ahead for a line that carries a secret (prefix, then secret): only prefix
// and "****" are given as Dialogue, only prefix is kept to match its turn, and the command
// buffer is wiped once the line is queued. Its reply is a plain one. False (nothing
// queued) as for link_command_ahead.
bool link_secret_ahead(const char* prefix, const char* secret);

// link_secret for a line that link_secret_ahead may have queued: when the oldest line
// ahead is one with a secret after prefix, only its reply is awaited; else it goes out
// as by link_secret.
bool link_secret_maybe_ahead(ReplyStart accept, const char* prefix, const char* secret);

// Commands sent ahead whose turn (link_command_maybe_ahead) has not come yet.
int commands_ahead();
// The oldest of them (the one whose reply comes next), or nullptr when none.
const char* next_command_ahead();

// At most this many commands wait ahead: the window of a pipelined dialogue (a POP3
// window of 256 messages is 512 commands, and the login's five before it). Their lines
// share a ring of 16 KiB, so fewer wait when they are long.
constexpr int max_ahead = 520;

// Reads reply lines until the final one (fourth character not '-'). A line is accepted
// when it begins as accept says; accepted lines are given as
// Dialogue, rejected ones as ServerError. Only a line ended by its line end counts: one
// that the closing connection cuts off is a lost link. A line longer than 1023
// characters is judged by its first 1023; the rest of it is read and dropped. The whole
// reply must come within the socket delay and within 300 lines, else the connection is
// aborted ("Connection timed out", "Reply too long"). True when the final line is
// accepted, false when it is rejected or the link failed (the error reported,
// link_status set).
bool await_reply(ReplyStart accept);
// The same, the whole reply bounded by delay seconds (0 = no limit).
bool await_reply_within(ReplyStart accept, int delay);

// await_reply for the greeting. A connection that
// stays silent for the socket delay is named as one to a TLS port ("Connection timed
// out: no greeting; if this is a TLS port, add it to TLS_IMPLICIT"), and one whose first
// bytes are a TLS record is aborted as such ("TLS: port N speaks TLS; ...").
bool await_greeting(ReplyStart accept);

// link_command for a probe whose refusal is no error (CAPA, the EHLO before STARTTLS):
// every reply line, accepted or not, is given as Dialogue. True when the reply is
// accepted; false when it is not, the line does not fit, or the link failed (reported;
// link_status says which).
[[gnu::format(printf, 2, 3)]] bool link_probe(ReplyStart accept, const char* format, ...);

// Reads the lines that follow an accepted multi-line POP3 reply (CAPA, RFC 2449) up to
// its "." line, each given as Dialogue, within the socket delay and 300 lines. listed:
// a line's first word is keyword, in either case. False when the link failed (reported).
bool await_listing(const char* keyword, bool& listed);

// Whether a reusable secret (a password, a token) may go over the link: it is encrypted,
// or the server is this machine (a loopback address: an SSH tunnel or a local TLS proxy
// reaches a remote server that way), or CLEAR_TEXT_LOGIN is on. Else, when what names
// the secret ("Password", "AUTH PLAIN"), gives ServerError "WHAT not sent in clear
// text; ..." with the settings that lead out; what = nullptr gives nothing.
bool secret_may_go(const char* what);

// The text of a multi-line reply whose status line was accepted (the listing of UIDL
// or LIST): reads its next line into the reply buffer, without CR LF, each line within
// the socket delay. 1 for a line (a dot that stuffs it removed), 0 for the "." line that
// ends the text, -1 when the link failed (reported, link_status set).
int await_text_line();

// stack_close, then stack_wait_closed (a time-out aborts the connection).
void close_server();

// Gives TlsSummary when a TLS handshake got as far as the server's certificate: called
// after each handshake (the implicit one in open_server, an upgrade's), also a failed
// one, before its error is given.
void give_tls_summary();

// Gives ConnectionError with the stack's error text when link_status is negative,
// else with an empty text.
void report_link_error();

}  // namespace vk
