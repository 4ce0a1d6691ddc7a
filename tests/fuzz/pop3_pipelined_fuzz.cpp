// A pipelined POP3 phase (PIPELINING = on, -ul: LIST and RETR of every message go out at
// once) against a server that answers those commands in order, but may leave out the end
// line of any text and splits its bytes into arrivals of the input's choosing. The input
// gives the messages (their count, texts and sizes) and the faults; the server's bytes
// are made from them, so each message's own text is known. No message file under a final
// name may hold anything but its own message's text: not the replies to later commands,
// not the next text.
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_stack.h"
#include "fuzz_support.h"
#include "session/options.h"
#include "session/session.h"

namespace {

struct Message {
    std::string wire;    // the text as the server sends it: CR LF lines, dots doubled
    std::string stored;  // what its file must hold: CR LF lines
    bool end_line = true;
};

// A text from the input's bytes: NUL and CR left out (a stored file has neither of its
// own), each line ended by CR LF.
Message make_message(fuzz::Input& in) {
    Message m;
    uint8_t flags = in.byte();
    m.end_line = (flags & 1) == 0;
    size_t length = in.byte();
    std::string line;
    auto end_line = [&] {
        m.wire += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
        m.stored += line + "\r\n";
        line.clear();
    };
    for (size_t i = 0; i < length && in.size > 0; ++i) {
        char c = static_cast<char>(in.byte());
        if (c == '\0' || c == '\r') continue;
        if (c == '\n') {
            end_line();
        } else {
            line += c;
        }
    }
    if (!line.empty()) end_line();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_console();
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    fuzz::reset_fake_stack();
    fuzz::FakeServer& server = fuzz::fake_server();
    server.pipelining = true;
    server.time_out_at_end = (choice & 1) != 0;
    // The sizes the LIST replies give: the text's octets as sent (dovecot), or as the
    // server's mailbox file holds them, with LF line ends (popa3d and the others).
    bool lf_sizes = (choice & 2) != 0;
    int count = 1 + (choice >> 2) % 4;
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(make_message(in));

    std::string stream = "+OK ready\r\n+OK\r\n+OK\r\n";
    size_t total = 0;
    std::vector<size_t> sizes;
    for (const Message& m : messages) {
        size_t lines = 0;
        for (char c : m.stored)
            lines += c == '\n';
        sizes.push_back(lf_sizes ? m.stored.size() - lines : m.stored.size());
        total += sizes.back();
    }
    stream += "+OK " + std::to_string(count) + " " + std::to_string(total) + "\r\n";
    for (int i = 0; i < count; ++i) {
        stream += "+OK " + std::to_string(i + 1) + " " + std::to_string(sizes[i]) + "\r\n";
        stream += "+OK\r\n" + messages[i].wire + (messages[i].end_line ? ".\r\n" : "");
    }
    stream += "+OK bye\r\n";
    // The rest of the input splits the stream into arrivals.
    for (size_t at = 0; at < stream.size();) {
        size_t n = in.byte();
        if (n == 0 || n > stream.size() - at) n = stream.size() - at;
        server.arrivals.push_back(stream.substr(at, n));
        at += n;
    }

    fuzz::clear_scratch();
    static std::string mail_path;
    mail_path = fuzz::scratch_dir();
    fuzz::set_pop3_options(mail_path.c_str());
    vk::options.flags |= vk::flag_leave_on_server;
    fuzz::run_session(vk::SessionState::PopStart);

    // Message n goes to the name of start_time * 16 + n - 1 in hex (the directory starts empty).
    std::string files = fuzz::list_scratch();
    FUZZ_CHECK(files.find(".tmp\n") == std::string::npos);
    uint32_t base = static_cast<uint32_t>(static_cast<uint64_t>(vk::start_time) * 16u);
    for (size_t at = 0; at < files.size();) {
        size_t end = files.find('\n', at);
        std::string name = files.substr(at, end - at);
        at = end + 1;
        if (name.size() != 12 || name.compare(8, 4, ".msg") != 0) continue;
        uint32_t value =
            static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
        uint32_t index = value - base;
        FUZZ_CHECK(index < messages.size());
        FUZZ_CHECK(fuzz::read_file(fuzz::scratch_dir() + name) == messages[index].stored);
    }
    FUZZ_CHECK(server.sent.find("DELE ") == std::string::npos);
    return 0;
}
