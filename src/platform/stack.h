// What the program needs of the TCP/IP stack. The stack itself lives in src/platform
// (stack_posix.cpp over BSD sockets); nothing above this header knows how it works.
//
// Every wait sleeps until its condition, its delay or a break (no busy waiting), stores
// its result in the status word it is given, and acts on a pending break (break_act).
// Delays are in seconds; 0 means no limit.
#pragma once

#include <cstdint>

namespace vk {

struct StackConnection;  // the stack's connection object, defined by the platform

// Starts the stack: reads the file named by VOSKEL_TCP_CFG when that variable is set.
// Returns 0 when ready; 1 sockets cannot be used; 2 the configuration file cannot be read
// or holds an invalid line (the notice on standard error names the file and the line);
// 4 TLS cannot be initialised. From here on, process exit aborts an open connection.
int stack_start();

// The stack's host name (HOSTNAME setting, else the system's) into buffer; empty when
// none is set or it does not fit in size - 1 characters.
void stack_host_name(char* buffer, int size);

// One line naming the TLS library that a TLS connection would load, with its version
// ("TLS: OpenSSL 3.0.15 3 Sep 2024 (libssl.so.3)"), or saying that it cannot be loaded,
// into buffer (cut to size - 1 characters). Needs no stack_start.
void stack_tls_library(char* buffer, int size);

// SOCKDELAY: seconds that each wait may take; 0 = no limit.
int stack_socket_delay();

// PIPELINING: whether commands may go out ahead of the replies they wait for.
enum class Pipelining : uint8_t {
    Default,  // not set: SMTP pipelines when the server lists PIPELINING, POP3 never
    On,       // also POP3 (RFC 1939 servers need not take several commands at once)
    Off,      // both lock-step
};
Pipelining stack_pipelining();

// INACTIVE: seconds without progress after which a transfer is aborted; 0 = no limit.
int stack_inactive_seconds();

// MAX_MESSAGE_SIZE: the largest message the POP3 phase fetches, in bytes as LIST gives
// them; 0 = no limit (not set).
int64_t stack_max_message_size();
// UIDL: whether the POP3 phase keeps the record of the messages it has stored, by their
// unique ids (RFC 1939 7), so that it fetches each message once.
enum class UidlUse : uint8_t {
    Default,  // not set: with -ul only (the messages stay on the server)
    On,       // on every run
    Off,      // never
};
UidlUse stack_uidl();

// DELIVERY_COMMAND: the command (run by /bin/sh -c) that each fetched message is piped
// to instead of being stored; nullptr when not set.
const char* stack_delivery_command();

// AUTH_OAUTH2: the SASL mechanism with which the POP3 and SMTP logins send an OAuth 2.0
// access token (the password part of -p and -e) in place of a password.
enum class OAuth2Mechanism : uint8_t {
    Off,          // passwords: APOP or USER/PASS, CRAM-MD5, LOGIN, PLAIN
    XOAuth2,      // XOAUTH2, as Google and Microsoft define it
    OAuthBearer,  // OAUTHBEARER (RFC 7628)
};
OAuth2Mechanism stack_oauth2_mechanism();

// POP3_PASSWORD_COMMAND and SMTP_PASSWORD_COMMAND: the shell command whose first line of
// output is the phase's password or token when -p or -e gives none; nullptr when not set.
enum class SecretFor : uint8_t { Pop3, Smtp };
const char* stack_password_command(SecretFor phase);

// Reads the settings file of VOSKEL_TCP_CFG ahead of stack_start, without a notice, so
// that the argument check can see whether it names a password command. stack_start
// reads it again from the defaults on, and reports what is wrong with it.
void stack_config_preview();

// CLEAR_TEXT_LOGIN: whether a password or token may go over a connection that is neither
// encrypted nor to this machine (off by default).
bool stack_clear_text_login();

// The one connection of the run.
StackConnection& stack_connection();

// Looks up a name (IPv4 and IPv6 addresses), a dotted IPv4 address or an IPv6 address in
// brackets ("[::1]") and keeps the addresses, in the resolver's order, for the next
// stack_open. Returns their number; 0 when not found.
int stack_resolve(const char* name);

// Starts an active open to port at the addresses of the last stack_resolve, dropping
// (aborting) what the connection held. host is the name the user gave, kept for the
// stack's own use (TLS). False when no socket can be made for any address.
bool stack_open(StackConnection& c, uint16_t port, const char* host);

// From now on written lines end in CR LF, and input counts as waiting only when a whole
// line (or a full receive buffer, or the rest of a closing connection) is there.
void stack_set_line_mode(StackConnection& c);

// 0 once established; else -1. Each address gets its own delay; when one fails (refused,
// unreachable, timed out) the next is tried, and the error text is the last failure's:
// "Open timed out" (connection closed), "Host refused connection" or the stack's own.
int stack_wait_open(StackConnection& c, int delay, int16_t& status);

// Pushes pending output, then waits for input. 0 when a line, a full receive buffer or
// the rest of a closing connection waits; 1 when the connection is gone; -1 on time-out
// ("Connection timed out"; the connection is aborted).
int stack_wait_input(StackConnection& c, int delay, int16_t& status);

// The stack's monotonic clock in milliseconds, the time base of stack_wait_input_until.
int64_t stack_clock_ms();

// stack_wait_input bounded by a deadline on stack_clock_ms (-1: none) instead of a delay,
// so that several waits are bounded as a whole. A deadline already passed times out even
// when input waits, so a peer whose bytes never stop is still given up.
int stack_wait_input_until(StackConnection& c, int64_t deadline, int16_t& status);

// Takes one line into buffer (NUL-terminated, without CR LF) and returns its length;
// 0 when no whole line waits, or the line is empty (it is then used up). A line longer
// than size - 1 comes in pieces of size - 1. Uses no system call.
int stack_read_line(StackConnection& c, char* buffer, int size);

// Queues text and CR LF and pushes it out; returns once all is queued (true) or the
// connection is gone (false). Waits for room in the send buffer if it must.
bool stack_write_line(StackConnection& c, const char* text);

// Queues text and CR LF without pushing them out, so that several lines leave in one
// write at the next wait or flush; waits only when the send buffer is full. True when
// queued, false when the connection is gone.
bool stack_queue_line(StackConnection& c, const char* text);

// Runs the stack once, without waiting: sends once 16 KiB or more are queued (or a close
// waits for its FIN), and reads the socket while less than half the receive buffer is
// held, so that transfers move in large blocks. False once the connection is gone
// (closed or aborted, and all input taken).
bool stack_poll(StackConnection& c);

// The same answer as stack_poll without running the stack (no system call): for a
// sender that leaves its last output for the next wait to push, together with what it
// queues behind it.
bool stack_is_open(StackConnection& c);

// Sleeps until the connection can make progress (input arrived, output can move, the
// peer closed), a break, or INACTIVE seconds without any progress. On inactivity the
// connection is aborted (error text "Connection inactive") so that the next stack_poll
// returns 0. For the transfer loops, called when a pass moved nothing.
void stack_wait_progress(StackConnection& c);

// Tells the stack that at least bytes more input is on its way (a lower bound, such as
// the rest of a message text of a listed size), beyond what the caller has taken so far;
// it counts down as input is taken. 0: nothing known. While much is still to come,
// stack_wait_progress sleeps until a large block has come instead of waking at every
// arrival. A bound too high costs a short wait at most, and a text that ended short of it
// (bytes 0 given while more was still expected) ends the trust in this connection's bounds.
void stack_expect_input(StackConnection& c, int64_t bytes);

// Bytes taken from the receive buffer or queued into the send buffer now; 0 when none.
// Never wait.
int stack_read(StackConnection& c, char* buffer, int count);
int stack_write(StackConnection& c, const char* buffer, int count);

// Bytes held in the receive buffer now (without reading the socket).
int stack_input_held(StackConnection& c);

// The bytes held in the receive buffer now, without copying them: points bytes at them
// and returns their count (0 when none). They stay held until stack_consume takes them,
// and bytes stays valid only until the next stack operation.
int stack_peek(StackConnection& c, const char*& bytes);
// Takes the first count held bytes (at most what stack_peek gave) as read.
void stack_consume(StackConnection& c, int count);

// Overwrites what the send buffer still holds of output already sent (a login line
// with a password or token in it), leaving unsent output alone. Never waits.
void stack_wipe_sent(StackConnection& c);

// Sends queued output now, waiting at most the socket delay.
void stack_flush(StackConnection& c);
// Sends what the socket takes of the queued output now, without waiting; the rest goes
// at the next wait. For a sender that has other work to do before it waits.
void stack_push(StackConnection& c);

// Starts an orderly close (output pushed, then FIN).
void stack_close(StackConnection& c);

// 1 once closed (at once when already gone); -1 on time-out (the connection is aborted).
// Input meanwhile is dropped.
int stack_wait_closed(StackConnection& c, int delay, int16_t& status);

// What the settings ask of an established connection after the greeting.
enum class TlsUpgrade : uint8_t {
    None,         // nothing: TLS from the first byte (TLS_IMPLICIT), or clear text (loopback,
                  // TLS_WHEN_OFFERED = off)
    Required,     // TLS_STARTTLS: STLS or STARTTLS, and a refusal fails the connection
    WhenOffered,  // TLS_WHEN_OFFERED beyond loopback: upgraded when the server offers it
};
TlsUpgrade stack_tls_upgrade(StackConnection& c);

// Runs the TLS handshake on the established connection, once the server agreed to the
// upgrade, within the socket delay; the certificate is checked as for implicit TLS.
// Input held from before it fails it ("Server sent data before the TLS handshake"). False
// after stack_fail with the reason as the error text.
bool stack_start_tls(StackConnection& c);

// Whether the connection is encrypted: TLS from the first byte, or after an upgrade.
bool stack_encrypted(StackConnection& c);

// What the server presented at the last TLS handshake of the connection, also one that
// failed on its certificate: "TLSv1.3, CIPHER; subject /CN=...; issuer /CN=...; expires
// YYYY-MM-DD; TLS_FINGERPRINT = AB:CD:...". nullptr when no handshake got that far since
// stack_open.
const char* stack_tls_summary(StackConnection& c);

// Whether the connection's peer is this machine: a loopback address (127.0.0.0/8, ::1,
// or 127.0.0.0/8 mapped into IPv6). False when no connection is established.
bool stack_peer_is_loopback(StackConnection& c);

// Why the last operation failed or the connection ended, one line under 384 characters
// (most under 80); nullptr
// when there is nothing to say.
const char* stack_error_text(StackConnection& c);

// Ends the connection at once with a reset, keeping text (under 384 characters) as the
// error text: for a peer that breaks the protocol.
void stack_fail(StackConnection& c, const char* text);

// Aborts the connection at once (a reset, SO_LINGER 0) if it is open. Runs at exit and
// from the break handling.
void stack_abort(StackConnection& c);

}  // namespace vk
