// Private to the POSIX host layer: the stack's settings, its connection object, and the
// break key's wake-up descriptor that every stack wait sleeps on.
#pragma once

#include <cstdint>

namespace vk {

// The stack's own receive and send buffers: a 64 KiB block per system call in either
// direction, so reading or writing a line or a byte never costs a call of its own.
constexpr int stack_buffer_size = 65536;

// Longest error text kept, with the terminator (the contract promises under 80).
constexpr int stack_error_size = 80;

// Host name setting: the system's limit for a host name (HOST_NAME_MAX is 64), with room
// to spare so that an over-long setting is kept and then refused as not fitting.
constexpr int stack_host_name_size = 256;

// Longest host argument kept for the connection (a DNS name is at most 253).
constexpr int stack_peer_name_size = 256;

struct StackConfig {
    int socket_delay = 30;       // SOCKDELAY: seconds each wait may take; 0 = no limit
    int inactive = 120;          // INACTIVE: seconds without progress in a transfer; 0 = none
    bool host_name_set = false;  // HOSTNAME given in the file
    char host_name[stack_host_name_size] = {};  // HOSTNAME value when set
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

struct StackConnection {
    int fd = -1;
    LinkState state = LinkState::Idle;
    bool line_mode = false;
    bool peer_closed = false;      // the peer's FIN arrived (recv gave 0)
    bool gone = false;             // reset, error or abort: no more traffic
    bool close_requested = false;  // stack_close: send FIN once output is out
    bool fin_sent = false;
    int connect_error = 0;         // errno of an open that failed at once
    int64_t last_progress = 0;     // monotonic ms when bytes last moved on the socket
    int rx_start = 0, rx_end = 0;  // unread input is rx[rx_start, rx_end)
    int rx_scanned = 0;            // bytes from rx_start known to hold no LF
    int tx_start = 0, tx_end = 0;  // unsent output is tx[tx_start, tx_end)
    char error[stack_error_size] = {};
    char peer_name[stack_peer_name_size] = {};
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

}  // namespace vk
