// Reply judging over a stack that hands over the server's bytes in arrivals of any size,
// then closes or goes silent: every wait for a reply ends, a reply is accepted only by
// the first character of its last line, and the dialogue never blocks or runs away.
#include <cstring>
#include <string>

#include "fake_stack.h"
#include "fuzz_support.h"
#include "link/server_link.h"
#include "session/options.h"

namespace {

// More lines than any server sends in one reply, and more than the link takes.
constexpr long most_lines = 1000;

long notices = 0;
vk::LinkNotice last_notice = vk::LinkNotice::Opening;

void count_notice(vk::LinkNotice notice, const char* text) {
    FUZZ_CHECK(std::strlen(text) < vk::line_buffer_size);
    ++notices;
    last_notice = notice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_console();
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    fuzz::reset_fake_stack();
    fuzz::FakeServer& server = fuzz::fake_server();
    server.time_out_at_end = (choice & 1) != 0;
    fuzz::take_arrivals(in, 64);
    vk::reset_options();
    vk::options.verbosity = 0;
    const vk::ReplyStart accepts[4] = {vk::pop_positive, vk::smtp_completed, vk::smtp_intermediate,
                                       vk::smtp_positive};
    const vk::ReplyStart accept = accepts[(choice >> 1) & 3];

    vk::server_link = vk::ServerLink{};
    vk::server_link.notice = count_notice;
    FUZZ_CHECK(vk::open_server("fuzz.example", 110, "user"));
    // Around EHLO each accepted line is noted as the server's extensions.
    vk::server_link.noting_extensions = (choice & 8) != 0;
    long replies = 0;
    while (vk::server_link.link_status == 0) {
        long waits = server.waits;
        int64_t start = server.clock_ms;
        notices = 0;
        // A command with a secret now and then: the buffer is wiped after it.
        bool secret = (replies & 1) != 0;
        bool accepted =
            secret ? vk::link_secret(accept, "PASS ", "secret") : vk::link_command(accept, "NOOP");
        // A reply is bounded as a whole: in time (SOCKDELAY from the command on, give or
        // take the one arrival that crossed it) and in lines.
        FUZZ_CHECK(server.clock_ms - start <=
                   vk::stack_socket_delay() * 1000LL + server.arrival_ms);
        FUZZ_CHECK(notices <= most_lines);
        FUZZ_CHECK(std::memchr(vk::reply_buffer, 0, sizeof vk::reply_buffer) != nullptr);
        if (secret) FUZZ_CHECK(std::strstr(vk::command_buffer, "secret") == nullptr);
        if (accepted) {
            FUZZ_CHECK(vk::server_link.link_status == 0);
            FUZZ_CHECK(vk::reply_buffer[0] != 0 && (vk::reply_buffer[0] == accept.first ||
                                                    vk::reply_buffer[0] == accept.other));
            FUZZ_CHECK(std::strlen(vk::reply_buffer) < 4 || vk::reply_buffer[3] != '-');
            FUZZ_CHECK(last_notice == vk::LinkNotice::Dialogue);
        }
        // Each reply takes at least one wait, so the input runs out.
        FUZZ_CHECK(server.waits > waits);
        FUZZ_CHECK(++replies <= static_cast<long>(size) + 2);
    }
    vk::server_link.noting_extensions = false;
    vk::close_server();
    return 0;
}
