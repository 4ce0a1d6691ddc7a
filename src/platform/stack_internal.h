// Private to the POSIX host layer: the stack's settings, its connection object, and the
// break key's wake-up descriptor that every stack wait sleeps on.
#pragma once

#include <cstdint>

#include "platform/stack.h"

struct ssl_st;  // OpenSSL's connection, known only to the TLS part of the stack

namespace vk {

// The stack's own receive and send buffers: a 64 KiB block per system call in either
// direction, so reading or writing a line or a byte never costs a call of its own.
constexpr int stack_buffer_size = 65536;

// Longest error text kept, with the terminator: a refused certificate's reason holds
// the host name (up to 253) and the settings that would accept it.
constexpr int stack_error_size = 384;

// The line on what a TLS server presented: version, cipher, two names of up to 255,
// expiry and the fingerprint.
constexpr int tls_summary_size = 768;

// Host name setting: the system's limit for a host name (HOST_NAME_MAX is 64), with room
// to spare so that an over-long setting is kept and then refused as not fitting.
constexpr int stack_host_name_size = 256;

// Longest host argument kept for the connection (a DNS name is at most 253).
constexpr int stack_peer_name_size = 256;

// Addresses of one server name that are tried in turn; a mail provider's name rarely
// has more than a handful of each family.
constexpr int stack_max_addresses = 16;

// Ports a TLS list can name; more than any run has servers.
constexpr int max_tls_ports = 16;
// A path in the settings file (the host's PATH_MAX).
constexpr int stack_path_size = 4096;
// A command setting: what a line of the settings file can hold.
constexpr int stack_command_size = 1024;
// SHA-256 digest length.
constexpr int fingerprint_size = 32;

struct StackConfig {
    int socket_delay = 30;                        // SOCKDELAY: seconds each wait may take; 0 = none
    int inactive = 120;                           // INACTIVE: seconds without progress; 0 = none
    bool host_name_set = false;                   // HOSTNAME given in the file
    char host_name[stack_host_name_size] = {};    // HOSTNAME value when set
    Pipelining pipelining = Pipelining::Default;  // PIPELINING: on, off, or not set
    int64_t max_message_size = 0;                 // MAX_MESSAGE_SIZE: bytes; 0 = no limit
    UidlUse uidl = UidlUse::Default;              // UIDL: on, off, or not set
    char delivery_command[stack_path_size] = {};  // DELIVERY_COMMAND; empty = none
    // TLS
    uint16_t tls_implicit[max_tls_ports] = {995, 465};  // TLS_IMPLICIT: TLS from the first byte
    int tls_implicit_count = 2;
    uint16_t tls_starttls[max_tls_ports] = {};  // TLS_STARTTLS: upgraded after the greeting
    int tls_starttls_count = 0;
    bool tls_when_offered = true;            // TLS_WHEN_OFFERED: upgrade beyond loopback
    bool tls_verify = true;                  // TLS_VERIFY: chain and host name are checked
    char tls_ca_file[stack_path_size] = {};  // TLS_CA_FILE; empty = the system's store
    bool tls_fingerprint_set = false;        // TLS_FINGERPRINT given
    unsigned char tls_fingerprint[fingerprint_size] = {};  // SHA-256 of the server certificate
    // Logins
    OAuth2Mechanism auth_oauth2 = OAuth2Mechanism::Off;  // AUTH_OAUTH2: token logins
    bool clear_text_login = false;  // CLEAR_TEXT_LOGIN: secrets may go unencrypted anywhere
    char pop3_password_command[stack_command_size] = {};  // POP3_PASSWORD_COMMAND; "" = none
    char smtp_password_command[stack_command_size] = {};  // SMTP_PASSWORD_COMMAND; "" = none
};
extern StackConfig stack_config;  // written by stack_config_load, read by the stack

// Resets stack_config to the defaults and, when path is not null, reads the file.
// Returns 0, or 2 after a notice on standard error naming the file (and the line).
int stack_config_load(const char* path);

enum class LinkState : uint8_t {
    Idle,        // no socket (never opened, closed or aborted)
    Connecting,  // non-blocking connect started
    Open,        // established
};

enum class TlsMode : uint8_t {
    None,      // plain TCP (TLS may still come by an upgrade after the greeting)
    Implicit,  // handshake right after the connect
    Upgrade,   // TLS_STARTTLS: the greeting in the clear, then STLS or STARTTLS and TLS
};

struct StackConnection {
    int fd = -1;
    LinkState state = LinkState::Idle;
    TlsMode tls_mode = TlsMode::None;
    ssl_st* tls = nullptr;      // the TLS session once the handshake began
    short tls_read_wants = 0;   // poll events the last TLS read waits for (besides POLLIN)
    short tls_write_wants = 0;  // poll events the last TLS write waits for (besides POLLOUT)
    bool line_mode = false;
    bool peer_closed = false;      // the peer's FIN arrived (recv gave 0)
    bool gone = false;             // reset, error or abort: no more traffic
    bool close_requested = false;  // stack_close: send FIN once output is out
    bool fin_sent = false;
    int connect_error = 0;         // errno of the last address's failed open
    int next_address = 0;          // index of the server address to try next
    bool socket_made = false;      // a socket was made for one of the addresses
    bool peer_loopback = false;    // the established connection's peer is this machine
    int64_t last_progress = 0;     // monotonic ms when bytes last moved on the socket
    int rx_start = 0, rx_end = 0;  // unread input is rx[rx_start, rx_end)
    int rx_scanned = 0;            // bytes from rx_start known to hold no LF
    int64_t input_expected = 0;    // stack_expect_input's bound, less what was taken since
    bool bounds_wrong = false;     // a text ended short of its bound: no more low marks
    int low_water = 1;             // the socket's SO_RCVLOWAT now
    int tx_start = 0, tx_end = 0;  // unsent output is tx[tx_start, tx_end)
    char error[stack_error_size] = {};
    char tls_summary[tls_summary_size] = {};    // what the last handshake's server presented
    char peer_name[stack_peer_name_size] = {};  // the host as given, without IPv6 brackets
    uint16_t peer_port = 0;
    char rx[stack_buffer_size];
    char tx[stack_buffer_size];
};

// Read end of the break key's self-pipe (a byte arrives with each break signal), or -1
// before break_install. Lets poll(2) wake at a break even when the signal came just
// before it started sleeping.
int break_wake_fd();

// Monotonic clock in milliseconds, for the stack's delays.
int64_t stack_now_ms();

// --- Services of the socket layer (stack_posix.cpp) to the TLS part.

// Sleeps in poll(2) until the socket shows one of events (or what TLS waits for), the
// deadline (-1: none) or a break. Returns the socket's revents, 0 at the deadline.
int stack_sleep_on(StackConnection& c, short events, int64_t deadline);
// Reads what the socket gives now (over TLS, every record waiting); the bytes taken.
int stack_receive_some(StackConnection& c);

// --- TLS (stack_tls_posix.cpp).

// Checks at start that TLS can be set up when asked (the CA file readable). 0 or 4.
int tls_check_start();
// Runs the handshake within deadline. False after stack_fail with the reason as the
// error text.
bool tls_begin(StackConnection& c, int64_t deadline);
// Bytes read into buffer (> 0); 0 nothing now; -1 the peer closed; -2 failed (stack_fail
// done).
int tls_read(StackConnection& c, char* buffer, int room);
// Bytes sent (> 0); 0 the socket takes nothing now; -2 failed (stack_fail done).
int tls_write(StackConnection& c, const char* buffer, int count);
// True when OpenSSL holds input read from the socket (a record, or part of one) that
// poll(2) can no longer see.
bool tls_holds_input(StackConnection& c);
// Sends the close_notify alert (the FIN follows).
void tls_close_notify(StackConnection& c);
// Frees the TLS session without a word to the peer.
void tls_release(StackConnection& c);

}  // namespace vk
