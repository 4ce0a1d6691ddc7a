// The TCP/IP stack over BSD sockets: IPv4 and IPv6, non-blocking, every wait asleep in
// poll(2).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "platform/stack.h"
#include "platform/stack_internal.h"

namespace vk {

namespace {

// stack_poll hands output to the socket only once this much is queued, so a message
// text goes out in large writes rather than one system call per line; stack_flush and
// every wait push the rest.
constexpr int push_threshold = 16384;
// stack_poll reads the socket only while less than this is held, so a download takes
// its input in large blocks rather than one system call per pass.
constexpr int refill_threshold = stack_buffer_size / 2;

// A transfer wait sleeps until this much input has come, at least, or not at all: fewer
// bytes save too few wake-ups to be worth a system call.
constexpr int low_water_least = 16384;
// Input a wait cannot count on although it is expected: over TLS the part of one record
// that OpenSSL may hold out of the socket's sight (at most 2^14 bytes of text, RFC 8446
// 5.1), besides a little slack for a size listed a few bytes high.
constexpr int low_water_slack = 1024;
constexpr int tls_record_text = 16384;
// How long a wait with a low-water mark sleeps before it takes whatever has come.
constexpr int low_water_patience_ms = 50;

StackConnection the_connection;
bool exit_hook_set = false;

// The addresses of the last stack_resolve, in the resolver's order.
struct ServerAddress {
    sockaddr_storage address;
    socklen_t length;
};
ServerAddress server_addresses[stack_max_addresses];
int server_address_count = 0;

void keep_address(const sockaddr* address, socklen_t length) {
    if (server_address_count == stack_max_addresses) return;
    if (length > static_cast<socklen_t>(sizeof(sockaddr_storage))) return;
    ServerAddress& kept = server_addresses[server_address_count++];
    std::memset(&kept.address, 0, sizeof kept.address);
    std::memcpy(&kept.address, address, length);
    kept.length = length;
}

// Every TCP address getaddrinfo gives for name (flags: AI_NUMERICHOST for a literal).
void keep_addresses_of(const char* name, int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
            keep_address(a->ai_addr, a->ai_addrlen);
    freeaddrinfo(found);
}

int rx_held(const StackConnection& c) {
    return c.rx_end - c.rx_start;
}
int tx_held(const StackConnection& c) {
    return c.tx_end - c.tx_start;
}

void set_error(StackConnection& c, const char* text) {
    std::snprintf(c.error, sizeof c.error, "%s", text);
}

void set_errno_text(StackConnection& c, int err) {
    char text[stack_error_size];
    const char* s = strerror_r(err, text, sizeof text);
    set_error(c, s);
}

// Closes the socket at once; abortive sends a reset instead of a FIN.
void drop_socket(StackConnection& c, bool abortive) {
    if (c.fd < 0) return;
    tls_release(c);
    if (abortive) {
        linger hard{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(c.fd);
    c.fd = -1;
    c.state = LinkState::Idle;
}

// A hard failure (reset, send error): no more traffic. Input already held stays for the
// line reader, so a last reply the server sent before resetting can still be judged.
void fail(StackConnection& c, int err) {
    char text[stack_error_size];
    stack_fail(c, strerror_r(err, text, sizeof text));
}

void abort_with(StackConnection& c, const char* text) {
    stack_abort(c);
    set_error(c, text);
}

void consume_rx(StackConnection& c, int n) {
    c.input_expected -= n;
    c.rx_start += n;
    c.rx_scanned = std::max(0, c.rx_scanned - n);
    if (c.rx_start == c.rx_end) c.rx_start = c.rx_end = 0;
}

bool can_move(const StackConnection& c) {
    return c.fd >= 0 && c.state == LinkState::Open && !c.gone;
}

// Fills the free end of the receive buffer from the socket: one recv, or over TLS as
// many reads as OpenSSL holds records for (poll(2) cannot see those), so that a wait
// after it sleeps only when the socket itself has nothing. Returns the bytes taken.
int receive_some(StackConnection& c) {
    int taken = 0;
    while (can_move(c) && !c.peer_closed) {
        if (c.rx_end == stack_buffer_size && c.rx_start > 0) {
            std::memmove(c.rx, c.rx + c.rx_start, static_cast<size_t>(rx_held(c)));
            c.rx_end -= c.rx_start;
            c.rx_start = 0;
        }
        int room = stack_buffer_size - c.rx_end;
        if (room == 0) break;
        ssize_t n;
        if (c.tls != nullptr) {
            n = tls_read(c, c.rx + c.rx_end, room);
            if (n == -1) c.peer_closed = true;  // close_notify, or EOF without it
        } else {
            n = recv(c.fd, c.rx + c.rx_end, static_cast<size_t>(room), 0);
            if (n == 0) c.peer_closed = true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail(c, errno);
        }
        if (n <= 0) break;
        c.rx_end += static_cast<int>(n);
        c.last_progress = stack_now_ms();
        taken += static_cast<int>(n);
        // Once OpenSSL holds nothing, a further read would only find the socket empty.
        if (c.tls == nullptr || !tls_holds_input(c)) break;
    }
    return taken;
}

// Sends what the socket takes now; the FIN follows the last byte after stack_close.
// Returns the bytes sent.
int send_some(StackConnection& c) {
    if (!can_move(c)) return 0;
    int sent = 0;
    while (tx_held(c) > 0) {
        ssize_t n;
        if (c.tls != nullptr) {
            n = tls_write(c, c.tx + c.tx_start, tx_held(c));
            if (n <= 0) return sent;  // would block, or failed (stack_fail done)
        } else {
            n = send(c.fd, c.tx + c.tx_start, static_cast<size_t>(tx_held(c)), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) fail(c, errno);
                return sent;
            }
        }
        c.tx_start += static_cast<int>(n);
        sent += static_cast<int>(n);
        c.last_progress = stack_now_ms();
    }
    c.tx_start = c.tx_end = 0;
    if (c.close_requested && !c.fin_sent) {
        if (c.tls != nullptr) tls_close_notify(c);
        shutdown(c.fd, SHUT_WR);
        c.fin_sent = true;
    }
    return sent;
}

int64_t deadline_after(int delay) {
    return delay > 0 ? stack_now_ms() + delay * 1000LL : -1;
}

void drain_wake_pipe() {
    char bytes[64];
    int fd = break_wake_fd();
    while (fd >= 0 && read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

namespace {

// The socket's low-water mark for input: poll(2) shows input only once that much waits
// (or the peer closed). Non-blocking reads still take whatever is there.
void set_low_water(StackConnection& c, int bytes) {
    if (c.low_water == bytes || c.fd < 0) return;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    c.low_water = bytes;
}

// The mark for a transfer wait: as much of the expected input as the receive buffer can
// take in one pass, or 1 when too little of it is sure to come.
int transfer_low_water(const StackConnection& c) {
    if (c.bounds_wrong) return 1;
    int64_t sure = c.input_expected - rx_held(c) - low_water_slack;
    if (c.tls != nullptr) sure -= tls_record_text;
    int64_t mark = std::min<int64_t>(sure, stack_buffer_size - rx_held(c));
    return mark >= low_water_least ? static_cast<int>(mark) : 1;
}

// stack_sleep_on for the mark already set.
int sleep_on_socket(StackConnection& c, short events, int64_t deadline) {
    events |= c.tls_read_wants | c.tls_write_wants;
    for (;;) {
        break_act();
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - stack_now_ms();
            if (left <= 0) return 0;
            timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        pollfd fds[2] = {{c.fd, events, 0}, {break_wake_fd(), POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return POLLERR;
        }
        if (r == 0) continue;  // the loop head sees the deadline
        if (fds[1].revents != 0) {
            drain_wake_pipe();
            break_act();
        }
        if (fds[0].revents != 0) return fds[0].revents;
    }
}

}  // namespace

int stack_sleep_on(StackConnection& c, short events, int64_t deadline) {
    // Only a transfer wait knows how much is coming; every other one wakes at any input.
    set_low_water(c, 1);
    return sleep_on_socket(c, events, deadline);
}

int stack_receive_some(StackConnection& c) {
    return receive_some(c);
}

void stack_fail(StackConnection& c, const char* text) {
    set_error(c, text);
    drop_socket(c, true);
    c.gone = true;
    c.tx_start = c.tx_end = 0;
}

namespace {

int sleep_on(StackConnection& c, short events, int64_t deadline) {
    return stack_sleep_on(c, events, deadline);
}

// True when the line reader has something to take: a whole line (line mode) or any
// input, a full receive buffer, or the rest of a connection that is closing.
bool input_waiting(StackConnection& c) {
    int held = rx_held(c);
    if (held == 0) return false;
    if (!c.line_mode || held == stack_buffer_size || c.peer_closed || c.gone) return true;
    const char* from = c.rx + c.rx_start + c.rx_scanned;
    if (std::memchr(from, '\n', static_cast<size_t>(held - c.rx_scanned)) != nullptr) return true;
    c.rx_scanned = held;
    return false;
}

bool finished(const StackConnection& c) {
    return c.fd < 0 || c.gone || c.peer_closed;
}

void at_exit_abort() {
    stack_abort(the_connection);
}

// Starts a non-blocking connect to the next server address that takes one. False when
// none is left; connect_error then holds the last address's failure.
bool start_next_address(StackConnection& c) {
    while (c.next_address < server_address_count) {
        ServerAddress& to = server_addresses[c.next_address++];
        if (to.address.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&to.address)->sin6_port = htons(c.peer_port);
        else
            reinterpret_cast<sockaddr_in*>(&to.address)->sin_port = htons(c.peer_port);
        c.fd = socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            c.connect_error = errno;
            continue;
        }
        c.socket_made = true;
        int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c.last_progress = stack_now_ms();
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&to.address), to.length) == 0) {
            c.state = LinkState::Open;
            return true;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            c.state = LinkState::Connecting;
            return true;
        }
        // Reported by stack_wait_open, where the program expects the open's failure.
        c.connect_error = errno;
        drop_socket(c, false);
    }
    return false;
}

// 127.0.0.0/8 and ::1 are this machine, and so is 127.0.0.0/8 seen through an IPv6
// socket as ::ffff:127.x.y.z.
bool is_loopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family != AF_INET6) return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool peer_is_loopback(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && is_loopback(peer);
}

const char* open_error_text(int err) {
    if (err == ECONNREFUSED) return "Host refused connection";
    if (err == ETIMEDOUT) return "Open timed out";
    return nullptr;
}

}  // namespace

int stack_start() {
    const char* path = std::getenv("VOSKEL_TCP_CFG");
    if (path != nullptr && *path == '\0') path = nullptr;
    int code = stack_config_load(path);
    if (code == 0) code = tls_check_start();
    if (code != 0) return code;
    signal(SIGPIPE, SIG_IGN);
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "TCP/IP: sockets cannot be used: %s",
                      std::strerror(errno));
        console_write_error(text);
        return 1;
    }
    close(probe);
    if (!exit_hook_set) {
        std::atexit(at_exit_abort);
        exit_hook_set = true;
    }
    return 0;
}

void stack_host_name(char* buffer, int size) {
    if (size <= 0) return;
    buffer[0] = '\0';
    char system_name[stack_host_name_size] = {};
    const char* name = stack_config.host_name;
    if (!stack_config.host_name_set) {
        if (gethostname(system_name, sizeof system_name - 1) != 0) return;
        name = system_name;
    }
    size_t n = std::strlen(name);
    if (n > static_cast<size_t>(size - 1)) return;
    std::memcpy(buffer, name, n + 1);
}

int stack_socket_delay() {
    return stack_config.socket_delay;
}

Pipelining stack_pipelining() {
    return stack_config.pipelining;
}

UidlUse stack_uidl() {
    return stack_config.uidl;
}

StackConnection& stack_connection() {
    return the_connection;
}

int stack_resolve(const char* name) {
    server_address_count = 0;
    if (name == nullptr || *name == '\0') return 0;
    size_t length = std::strlen(name);
    if (name[0] == '[') {
        // "[2001:db8::1]": only an IPv6 literal may stand in brackets, never a name.
        char literal[stack_peer_name_size];
        if (length < 3 || name[length - 1] != ']' || length - 2 >= sizeof literal) return 0;
        std::memcpy(literal, name + 1, length - 2);
        literal[length - 2] = '\0';
        keep_addresses_of(literal, AF_INET6, AI_NUMERICHOST);
        return server_address_count;
    }
    sockaddr_in dotted{};
    if (inet_pton(AF_INET, name, &dotted.sin_addr) == 1) {
        dotted.sin_family = AF_INET;
        keep_address(reinterpret_cast<sockaddr*>(&dotted), sizeof dotted);
        return server_address_count;
    }
    // No AI_ADDRCONFIG: it would hide ::1 of "localhost" on a host without a global IPv6
    // address; an address that cannot be reached fails at once and the next is tried.
    keep_addresses_of(name, AF_UNSPEC, 0);
    return server_address_count;
}

bool stack_open(StackConnection& c, uint16_t port, const char* host) {
    drop_socket(c, true);
    c.state = LinkState::Idle;
    c.line_mode = c.peer_closed = c.gone = c.close_requested = c.fin_sent = false;
    c.connect_error = 0;
    c.socket_made = false;
    c.peer_loopback = false;
    c.tls_mode = TlsMode::None;
    for (int i = 0; i < stack_config.tls_implicit_count; ++i)
        if (stack_config.tls_implicit[i] == port) c.tls_mode = TlsMode::Implicit;
    for (int i = 0; i < stack_config.tls_starttls_count; ++i)
        if (stack_config.tls_starttls[i] == port) c.tls_mode = TlsMode::Upgrade;
    c.rx_start = c.rx_end = c.rx_scanned = c.tx_start = c.tx_end = 0;
    c.input_expected = 0;
    c.bounds_wrong = false;
    c.low_water = 1;
    c.error[0] = '\0';
    c.tls_summary[0] = '\0';
    c.peer_port = port;
    const char* name = host != nullptr ? host : "";
    size_t length = std::strlen(name);
    if (length >= sizeof c.peer_name) {
        set_error(c, "Host name too long");
        return false;
    }
    // TLS checks an IPv6 literal without its brackets.
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
        std::memcpy(c.peer_name, name + 1, length - 2);
        c.peer_name[length - 2] = '\0';
    } else {
        std::strcpy(c.peer_name, name);
    }
    c.next_address = 0;
    if (!start_next_address(c) && !c.socket_made) {
        set_errno_text(c, c.connect_error != 0 ? c.connect_error : EADDRNOTAVAIL);
        return false;
    }
    return true;
}

void stack_set_line_mode(StackConnection& c) {
    c.line_mode = true;
}

int stack_wait_open(StackConnection& c, int delay, int16_t& status) {
    int64_t deadline = deadline_after(delay);
    status = -1;
    for (;;) {
        while (c.state == LinkState::Connecting) {
            int events = sleep_on(c, POLLOUT, deadline);
            if (events == 0) {
                if (c.next_address >= server_address_count) {
                    abort_with(c, "Open timed out");
                    return -1;
                }
                c.connect_error = ETIMEDOUT;
                drop_socket(c, true);
                break;
            }
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
            if (err != 0) {
                c.connect_error = err;
                drop_socket(c, false);
            } else if (events & POLLOUT) {
                c.state = LinkState::Open;
                c.last_progress = stack_now_ms();
            }
        }
        // The next address of the server, with a delay of its own.
        if (c.state == LinkState::Open || !start_next_address(c)) break;
        deadline = deadline_after(delay);
    }
    if (c.state != LinkState::Open) {
        if (c.connect_error != 0) {
            const char* text = open_error_text(c.connect_error);
            if (text != nullptr)
                set_error(c, text);
            else
                set_errno_text(c, c.connect_error);
        } else if (c.error[0] == '\0') {
            set_error(c, "Not connected");
        }
        return -1;
    }
    c.peer_loopback = peer_is_loopback(c.fd);
    if (c.tls_mode == TlsMode::Implicit && !tls_begin(c, deadline)) return -1;
    status = 0;
    return 0;
}

int stack_wait_input(StackConnection& c, int delay, int16_t& status) {
    return stack_wait_input_until(c, deadline_after(delay), status);
}

int64_t stack_clock_ms() {
    return stack_now_ms();
}

int stack_wait_input_until(StackConnection& c, int64_t deadline, int16_t& status) {
    for (;;) {
        break_act();
        // Checked before the input: a peer whose bytes never stop must still time out.
        if (deadline >= 0 && stack_now_ms() >= deadline) {
            abort_with(c, "Connection timed out");
            status = -1;
            return -1;
        }
        send_some(c);
        if (input_waiting(c)) {
            status = 0;
            return 0;
        }
        if (finished(c)) {
            status = 1;
            return 1;
        }
        if (receive_some(c) > 0 || c.peer_closed || c.gone) continue;
        short events = POLLIN;
        if (tx_held(c) > 0) events |= POLLOUT;
        if (sleep_on(c, events, deadline) == 0) {
            abort_with(c, "Connection timed out");
            status = -1;
            return -1;
        }
    }
}

int stack_read_line(StackConnection& c, char* buffer, int size) {
    if (size <= 0) return 0;
    buffer[0] = '\0';
    int held = rx_held(c);
    const char* start = c.rx + c.rx_start;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(held)));
    int take = 0;   // bytes of text handed over
    int eaten = 0;  // bytes consumed, line end included
    if (lf != nullptr) {
        int length = static_cast<int>(lf - start);
        int text = length > 0 && start[length - 1] == '\r' ? length - 1 : length;
        if (text <= size - 1) {
            take = text;
            eaten = length + 1;
        } else {
            take = eaten = size - 1;
        }
    } else if (held >= size) {
        // Even if the last byte is a CR, the byte after it is here and is not an LF.
        take = eaten = size - 1;
    } else if (held > 0 && (c.peer_closed || c.gone)) {
        take = start[held - 1] == '\r' ? held - 1 : held;
        eaten = held;
    } else {
        return 0;
    }
    std::memcpy(buffer, start, static_cast<size_t>(take));
    buffer[take] = '\0';
    consume_rx(c, eaten);
    return take;
}

int stack_write(StackConnection& c, const char* buffer, int count) {
    if (c.fd < 0 || c.gone || count <= 0) return 0;
    if (c.tx_end + count > stack_buffer_size && c.tx_start > 0) {
        std::memmove(c.tx, c.tx + c.tx_start, static_cast<size_t>(tx_held(c)));
        c.tx_end -= c.tx_start;
        c.tx_start = 0;
    }
    int take = std::min(count, stack_buffer_size - c.tx_end);
    std::memcpy(c.tx + c.tx_end, buffer, static_cast<size_t>(take));
    c.tx_end += take;
    return take;
}

namespace {

// Queues all of data, waiting for room when the send buffer is full. 0 when the
// connection is gone (or the wait for room timed out and aborted it).
int queue_all(StackConnection& c, const char* data, int count) {
    int64_t deadline = deadline_after(stack_config.socket_delay);
    while (count > 0) {
        int took = stack_write(c, data, count);
        data += took;
        count -= took;
        if (count == 0) break;
        if (c.fd < 0 || c.gone) return 0;
        if (send_some(c) > 0) continue;
        if (c.fd < 0 || c.gone) return 0;
        if (sleep_on(c, POLLOUT, deadline) == 0) {
            abort_with(c, "Connection timed out");
            return 0;
        }
    }
    return 1;
}

}  // namespace

bool stack_write_line(StackConnection& c, const char* text) {
    if (c.fd < 0 || c.gone) return false;
    if (!queue_all(c, text, static_cast<int>(std::strlen(text))) || !queue_all(c, "\r\n", 2))
        return false;
    send_some(c);
    return !c.gone;
}

void stack_wipe_sent(StackConnection& c) {
    // Sent bytes stay before tx_start, and a compaction leaves old copies past tx_end.
    std::memset(c.tx, 0, static_cast<size_t>(c.tx_start));
    std::memset(c.tx + c.tx_end, 0, sizeof c.tx - static_cast<size_t>(c.tx_end));
}

bool stack_queue_line(StackConnection& c, const char* text) {
    if (c.fd < 0 || c.gone) return false;
    return queue_all(c, text, static_cast<int>(std::strlen(text))) && queue_all(c, "\r\n", 2);
}

bool stack_is_open(StackConnection& c) {
    if (c.gone || c.fd < 0) return false;
    return !(c.peer_closed && rx_held(c) == 0);
}

bool stack_poll(StackConnection& c) {
    if (tx_held(c) >= push_threshold || (c.close_requested && !c.fin_sent)) send_some(c);
    if (rx_held(c) < refill_threshold) receive_some(c);
    return stack_is_open(c);
}

void stack_wait_progress(StackConnection& c) {
    break_act();
    if (!can_move(c)) return;
    // Input already held is no reason to return: the caller moved nothing, so it is not
    // taking it (a sender whose peer answered early). Only bytes moving now count.
    if (receive_some(c) > 0 || send_some(c) > 0 || !can_move(c)) return;
    short events = 0;
    if (!c.peer_closed && rx_held(c) < stack_buffer_size) events |= POLLIN;
    if (tx_held(c) > 0) events |= POLLOUT;
    // With nothing to wait for, the sleep still ends at a reset, a break or INACTIVE.
    int64_t deadline =
        stack_config.inactive > 0 ? c.last_progress + stack_config.inactive * 1000LL : -1;
    if ((events & POLLIN) != 0) {
        // Input that is sure to come is taken in large blocks, not at every segment. A
        // mark that is not reached soon (a slow link, a size listed too high) is dropped
        // for this wait, and whatever has come is taken.
        set_low_water(c, transfer_low_water(c));
        if (c.low_water > 1) {
            int64_t soon = stack_now_ms() + low_water_patience_ms;
            if (sleep_on_socket(c, events, deadline >= 0 ? std::min(deadline, soon) : soon) != 0)
                return;
            if (deadline >= 0 && stack_now_ms() >= deadline) {
                abort_with(c, "Connection inactive");
                return;
            }
        }
    }
    if (sleep_on(c, events, deadline) == 0) abort_with(c, "Connection inactive");
}

void stack_expect_input(StackConnection& c, int64_t bytes) {
    if (bytes == 0 && c.input_expected > 0) c.bounds_wrong = true;
    c.input_expected = bytes;
}

int stack_read(StackConnection& c, char* buffer, int count) {
    int take = std::min(count, rx_held(c));
    if (take <= 0) return 0;
    std::memcpy(buffer, c.rx + c.rx_start, static_cast<size_t>(take));
    consume_rx(c, take);
    return take;
}

int stack_input_held(StackConnection& c) {
    return rx_held(c);
}

int stack_peek(StackConnection& c, const char*& bytes) {
    bytes = c.rx + c.rx_start;
    return rx_held(c);
}

void stack_consume(StackConnection& c, int count) {
    consume_rx(c, std::clamp(count, 0, rx_held(c)));
}

void stack_flush(StackConnection& c) {
    int64_t deadline = deadline_after(stack_config.socket_delay);
    send_some(c);
    while (can_move(c) && tx_held(c) > 0) {
        if (sleep_on(c, POLLOUT, deadline) == 0) return;
        send_some(c);
    }
}

void stack_push(StackConnection& c) {
    send_some(c);
}

void stack_close(StackConnection& c) {
    if (!can_move(c)) return;
    c.close_requested = true;
    send_some(c);
}

int stack_wait_closed(StackConnection& c, int delay, int16_t& status) {
    int64_t deadline = deadline_after(delay);
    if (can_move(c) && !c.close_requested) stack_close(c);
    for (;;) {
        break_act();
        if (!can_move(c)) {
            // Never opened, aborted, reset, or a connect that never completed.
            drop_socket(c, true);
            c.rx_start = c.rx_end = c.rx_scanned = 0;
            status = 1;
            return 1;
        }
        send_some(c);
        c.rx_start = c.rx_end = c.rx_scanned = 0;  // input during the close is dropped
        while (receive_some(c) > 0)
            c.rx_start = c.rx_end = 0;
        if (c.peer_closed && c.fin_sent) {
            drop_socket(c, false);
            status = 1;
            return 1;
        }
        if (!can_move(c)) continue;
        short events = POLLIN;
        if (tx_held(c) > 0) events |= POLLOUT;
        if (sleep_on(c, events, deadline) == 0) {
            abort_with(c, "Close timed out");
            status = -1;
            return -1;
        }
    }
}

TlsUpgrade stack_tls_upgrade(StackConnection& c) {
    if (c.tls != nullptr || !can_move(c)) return TlsUpgrade::None;
    if (c.tls_mode == TlsMode::Upgrade) return TlsUpgrade::Required;
    if (c.tls_mode == TlsMode::None && !c.peer_loopback && stack_config.tls_when_offered)
        return TlsUpgrade::WhenOffered;
    return TlsUpgrade::None;
}

bool stack_start_tls(StackConnection& c) {
    if (!can_move(c)) return false;
    // Bytes after the go-ahead would be taken as if they came over TLS (RFC 3207, 6).
    if (rx_held(c) != 0) {
        stack_fail(c, "Server sent data before the TLS handshake");
        return false;
    }
    return tls_begin(c, deadline_after(stack_config.socket_delay));
}

bool stack_encrypted(StackConnection& c) {
    // The session is kept only once its handshake succeeded; a failed one is freed.
    return c.tls != nullptr && c.fd >= 0 && !c.gone;
}

const char* stack_tls_summary(StackConnection& c) {
    return c.tls_summary[0] != '\0' ? c.tls_summary : nullptr;
}

bool stack_peer_is_loopback(StackConnection& c) {
    return c.fd >= 0 && c.peer_loopback;
}

const char* stack_error_text(StackConnection& c) {
    return c.error[0] != '\0' ? c.error : nullptr;
}

void stack_abort(StackConnection& c) {
    if (c.fd >= 0) {
        drop_socket(c, true);
        c.gone = true;
    }
    c.rx_start = c.rx_end = c.rx_scanned = c.tx_start = c.tx_end = 0;
}

}  // namespace vk
