// A whole POP3 phase against a server whose bytes come from the input, over the stack
// without sockets: the phase always ends, never deletes on the server more messages
// than it stored whole, puts no partial message under a final name and leaves no
// temporary file behind; beyond loopback, no USER, PASS or AUTH goes before STLS. Also
// pipelined (PIPELINING = on), where the login's lines go out ahead of their replies.
#include <cstdlib>
#include <string>

#include "fake_stack.h"
#include "fuzz_support.h"
#include "link/server_link.h"
#include "session/options.h"
#include "session/session.h"
#include "session/status.h"

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_console();
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    fuzz::reset_fake_stack();
    fuzz::FakeServer& server = fuzz::fake_server();
    server.time_out_at_end = (choice & 8) != 0;
    server.remote = (choice & 16) != 0;
    server.pipelining = (choice & 32) != 0;
    fuzz::take_arrivals(in, 255);
    fuzz::clear_scratch();
    bool mailbox = (choice & 1) != 0;
    static std::string mail_path;
    mail_path = fuzz::scratch_dir() + (mailbox ? "box" : "");
    fuzz::set_pop3_options(mail_path.c_str());
    if (mailbox) vk::options.flags |= vk::flag_uupc_mailbox;
    if ((choice & 2) != 0) vk::options.flags |= vk::flag_use_apop;
    if ((choice & 4) != 0) vk::options.flags |= vk::flag_leave_on_server;
    fuzz::run_session(vk::SessionState::PopStart);

    std::string files = fuzz::list_scratch();
    FUZZ_CHECK(files.find(".tmp\n") == std::string::npos);
    int deleted = count(server.sent, "\r\nDELE ");
    int stored = 0;
    if (mailbox) {
        // The record of fetched messages may stand beside a mailbox that was never made.
        bool made = ("\n" + files).find("\nbox\n") != std::string::npos;
        std::string box = made ? fuzz::read_file(mail_path) : "";
        stored = count("\n" + box, "\nFrom ");
        FUZZ_CHECK(files.find(".msg\n") == std::string::npos);
    } else {
        stored = count("\n" + files, ".msg\n");
        // A message file under its final name is whole: its text came to the end line,
        // which stands at a line start, so the file ends with a line end (or is empty).
        for (size_t at = 0; at < files.size();) {
            size_t end = files.find('\n', at);
            std::string name = files.substr(at, end - at);
            at = end + 1;
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".msg") != 0) continue;
            std::string text = fuzz::read_file(fuzz::scratch_dir() + name);
            FUZZ_CHECK(text.empty() ||
                       (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0));
        }
    }
    FUZZ_CHECK(deleted <= stored);
    // Beyond loopback no login line goes before the upgrade (APOP sends no reusable
    // secret; USER and PASS, or a token, only inside TLS).
    if (server.remote) {
        size_t upgraded = server.sent.find("STLS\r\n");
        for (const char* login : {"USER ", "PASS ", "AUTH "}) {
            size_t at = server.sent.find(login);
            FUZZ_CHECK(at == std::string::npos || (upgraded != std::string::npos && upgraded < at));
        }
    }
    if ((choice & 4) != 0) FUZZ_CHECK(deleted == 0);
    // The phase ends with its bit set unless the server took QUIT after every message.
    if (count(server.sent, "QUIT\r\n") == 0) FUZZ_CHECK((vk::exit_status & vk::ExitPop) != 0);
    return 0;
}
