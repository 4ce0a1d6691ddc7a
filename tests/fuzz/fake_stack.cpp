// The stack's operations over a scripted byte stream, with the contract of platform/stack.h.
#include "fake_stack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "link/server_link.h"
#include "platform/stack.h"
#include "session/options.h"
#include "session/status.h"

namespace vk {

// Plays the network for the fuzz targets: scripted arrivals move one at a time from the server
// object into the connection's receive buffer, and whatever the program writes is appended to the
// server's sent text. Time is simulated, so waits return at once and only advance a counter. One
// connection and one server serve the whole process, so a target resets them, sets the server's
// switches and arrivals, sets the options and only then runs a session. The session runner also
// checks each state change against the state table while the run lasts.
struct StackConnection {
    std::string rx;  // bytes arrived and not yet read
    bool open = false;
    bool peer_closed = false;
    bool gone = false;
    const char* error = nullptr;
    bool encrypted = false;  // an upgrade was agreed (FakeServer::remote)
};

namespace {

// Reopening replaces this object but not the server, so a second connection goes on with the
// arrivals the first one left.
StackConnection connection;
fuzz::FakeServer server;

// The next arrival; once all have come, the peer closes (or goes silent).
bool arrive(StackConnection& c) {
    // Each arrival costs arrival_ms of simulated time, so a long script can run into a deadline
    // even though bytes keep coming.
    if (server.next_arrival < server.arrivals.size()) {
        c.rx += server.arrivals[server.next_arrival++];
        server.clock_ms += server.arrival_ms;
        return true;
    }
    if (!server.time_out_at_end) c.peer_closed = true;
    return false;
}

// Decides when a wait may end: at a complete line, at 65536 held bytes so that an endless line
// cannot stall the wait, or at an unfinished last line once the peer has closed.
bool line_waits(const StackConnection& c) {
    return c.rx.find('\n') != std::string::npos || c.rx.size() >= 65536 ||
           (!c.rx.empty() && c.peer_closed);
}

}  // namespace

int stack_start() {
    return 0;
}

void stack_host_name(char* buffer, int size) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", "fuzz.example");
}

void stack_tls_library(char* buffer, int size) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s", "TLS: none (fuzz stack)");
}

int stack_socket_delay() {
    return 30;
}

Pipelining stack_pipelining() {
    return server.pipelining ? Pipelining::On : Pipelining::Default;
}

UidlUse stack_uidl() {
    return server.pipelining ? UidlUse::Off : UidlUse::Default;
}

StackConnection& stack_connection() {
    return connection;
}

int stack_resolve(const char* name) {
    return name[0] != '\0' ? 1 : 0;
}

bool stack_open(StackConnection& c, uint16_t, const char*) {
    c = StackConnection{};
    c.open = true;
    return true;
}

void stack_set_line_mode(StackConnection&) {}

int stack_wait_open(StackConnection&, int, int16_t& status) {
    status = 0;
    return 0;
}

int64_t stack_clock_ms() {
    return server.clock_ms;
}

// Returns 0 when a line can be read, 1 when the connection is over and -1 on timeout. A negative
// deadline means no limit.
int stack_wait_input_until(StackConnection& c, int64_t deadline, int16_t& status) {
    ++server.waits;
    for (;;) {
        // The deadline is tested before the buffer, so an expired one ends the connection even if
        // a line is already held.
        if (deadline >= 0 && server.clock_ms >= deadline) {
            c.gone = true;
            c.error = "Connection timed out";
            status = -1;
            return -1;
        }
        // Tested before the closed state, so lines that came ahead of the close are still handed
        // out.
        if (line_waits(c)) {
            status = 0;
            return 0;
        }
        if (c.gone || (c.peer_closed && c.rx.empty())) {
            status = 1;
            return 1;
        }
        // False without a close means the script is used up and the server stays silent. Moving
        // the clock to the deadline makes the next pass time out; with no deadline the current
        // time serves as one, otherwise the loop would never end.
        if (!arrive(c) && !c.peer_closed) {
            // A server gone silent: the wait runs to its deadline.
            if (deadline < 0) deadline = server.clock_ms;
            server.clock_ms = deadline;
        }
    }
}

int stack_wait_input(StackConnection& c, int delay, int16_t& status) {
    return stack_wait_input_until(c, delay > 0 ? server.clock_ms + delay * 1000LL : -1, status);
}

// Returns the text length without its line end. Zero stands for an empty line as well as for
// nothing readable yet.
int stack_read_line(StackConnection& c, char* buffer, int size) {
    if (size <= 0) return 0;
    buffer[0] = '\0';
    size_t lf = c.rx.find('\n');
    size_t take = 0;
    size_t eaten = 0;
    if (lf != std::string::npos) {
        // For "abc\r\n" lf is 4 and text is 3. A size of 4 takes 3 characters and eats 5 bytes; a
        // size of 3 takes "ab" and leaves "c\r\n" for the next call.
        size_t text = lf > 0 && c.rx[lf - 1] == '\r' ? lf - 1 : lf;
        if (text <= static_cast<size_t>(size - 1)) {
            take = text;
            eaten = lf + 1;
        } else {
            take = eaten = static_cast<size_t>(size - 1);
        }
    } else if (c.rx.size() >= static_cast<size_t>(size)) {
        take = eaten = static_cast<size_t>(size - 1);
    } else if (!c.rx.empty() && (c.peer_closed || c.gone)) {
        // An unfinished last line is given out only after the connection ended, since more of it
        // could still arrive before that. A trailing CR is eaten but not returned.
        take = c.rx.back() == '\r' ? c.rx.size() - 1 : c.rx.size();
        eaten = c.rx.size();
    } else {
        return 0;
    }
    std::memcpy(buffer, c.rx.data(), take);
    buffer[take] = '\0';
    c.rx.erase(0, eaten);
    return static_cast<int>(take);
}

bool stack_write_line(StackConnection& c, const char* text) {
    if (c.gone) return false;
    server.sent += text;
    server.sent += "\r\n";
    return true;
}

bool stack_queue_line(StackConnection& c, const char* text) {
    return stack_write_line(c, text);
}

// Fetches at most one arrival, and only into an empty buffer.
bool stack_poll(StackConnection& c) {
    if (c.rx.empty() && !c.peer_closed) arrive(c);
    return !(c.gone || (c.peer_closed && c.rx.empty()));
}

bool stack_is_open(StackConnection& c) {
    return !(c.gone || (c.peer_closed && c.rx.empty()));
}

void stack_wait_progress(StackConnection& c) {
    if (!arrive(c) && !c.peer_closed) {
        c.gone = true;
        c.error = "Connection inactive";
    }
}

// Arrivals are the input's own choice here: a bound on what comes changes nothing.
void stack_expect_input(StackConnection&, int64_t) {}

int stack_read(StackConnection& c, char* buffer, int count) {
    size_t n = c.rx.size() < static_cast<size_t>(count) ? c.rx.size() : static_cast<size_t>(count);
    std::memcpy(buffer, c.rx.data(), n);
    c.rx.erase(0, n);
    return static_cast<int>(n);
}

int stack_write(StackConnection& c, const char* buffer, int count) {
    if (c.gone || count <= 0) return 0;
    server.sent.append(buffer, static_cast<size_t>(count));
    return count;
}

int stack_input_held(StackConnection& c) {
    return static_cast<int>(c.rx.size());
}

// The pointer refers to the receive buffer itself and holds only until the next call that changes
// it.
int stack_peek(StackConnection& c, const char*& bytes) {
    bytes = c.rx.data();
    return static_cast<int>(c.rx.size());
}

void stack_consume(StackConnection& c, int count) {
    c.rx.erase(0, static_cast<size_t>(count));
}

void stack_flush(StackConnection&) {}

void stack_push(StackConnection&) {}

void stack_wipe_sent(StackConnection&) {}

void stack_close(StackConnection& c) {
    c.open = false;
}

int stack_wait_closed(StackConnection& c, int, int16_t& status) {
    c.gone = true;
    status = 1;
    return 1;
}

// The fake server stands on this machine: no upgrade, and every login goes.
TlsUpgrade stack_tls_upgrade(StackConnection& c) {
    // Once encrypted the answer is None, so no second upgrade is offered on the same connection.
    return server.remote && c.open && !c.gone && !c.encrypted ? TlsUpgrade::WhenOffered
                                                              : TlsUpgrade::None;
}

bool stack_start_tls(StackConnection& c) {
    if (!c.open || c.gone) return false;
    // Bytes held at this point came in clear text; kept, they would later be read as if they had
    // come through TLS.
    if (!c.rx.empty()) {
        stack_fail(c, "Server sent data before the TLS handshake");
        return false;
    }
    c.encrypted = true;
    return true;
}

bool stack_encrypted(StackConnection& c) {
    return c.encrypted && !c.gone;
}

const char* stack_tls_summary(StackConnection&) {
    return nullptr;
}

bool stack_peer_is_loopback(StackConnection& c) {
    return c.open && !server.remote;
}

const char* stack_error_text(StackConnection& c) {
    return c.error;
}

// Stores the pointer, not a copy, so the text must outlive its use through stack_error_text.
void stack_fail(StackConnection& c, const char* text) {
    c.gone = true;
    c.error = text;
}

void stack_abort(StackConnection& c) {
    c.gone = true;
}

}  // namespace vk

namespace fuzz {

FakeServer& fake_server() {
    return vk::server;
}

void reset_fake_stack() {
    vk::server = FakeServer{};
    vk::connection = vk::StackConnection{};
}

void take_arrivals(Input& in, size_t longest) {
    FakeServer& server = fake_server();
    while (in.size > 0) {
        // With longest 255 a length byte of 5 takes 5 bytes, or all 3 if only 3 are left. A length
        // byte that ends the input adds an empty arrival, which costs time but brings no bytes.
        size_t n = in.byte() % (longest + 1);
        if (n == 0 || n > in.size) n = in.size;
        server.arrivals.emplace_back(reinterpret_cast<const char*>(in.data), n);
        in.data += n;
        in.size -= n;
    }
}

namespace {

// Every step of a walk is one that the state table lists.
vk::SessionState previous_state = vk::SessionState::End;
bool first_step = true;
void check_step(vk::SessionState state) {
    if (!first_step) FUZZ_CHECK(vk::state_leads_to(previous_state, state));
    first_step = false;
    previous_state = state;
}

}  // namespace

// The reset comes first, so callers must add their own flags after this call.
void set_pop3_options(const char* mail_path) {
    vk::reset_options();
    vk::options.pop_host = "pop.example";
    vk::options.pop_user = "joe";
    vk::options.pop_password = "secret";
    vk::options.mail_path = mail_path;
    vk::options.verbosity = std::getenv("FUZZ_SHOW") != nullptr ? 3 : 0;
}

void run_session(vk::SessionState first) {
    // A fixed start time makes message file names predictable; the pipelined target works out each
    // message's index from it.
    vk::start_time = 1767587400;
    vk::server_link = vk::ServerLink{};
    vk::server_link.notice = vk::post_link_notice;
    vk::exit_status = 0;
    vk::run_state = first;
    // Without this the first state would be checked against the last state of the previous input.
    first_step = true;
    vk::state_trace = check_step;
    vk::run_states();
    vk::state_trace = nullptr;
    if (std::getenv("FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "sent:\n%s\nfiles:\n%s", vk::server.sent.c_str(),
                     list_scratch().c_str());
}

}  // namespace fuzz
