// A whole SMTP phase over a queue of the input's files, against a server whose bytes come
// from the input, over the stack without sockets: the phase always ends, deletes no
// queue file whose text it did not send to its end, and leaves no file of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

int lines_of(const std::string& list) {
    return count(list, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_console();
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    fuzz::clear_scratch();
    // The queue: up to three files, each a length (two bytes) and its bytes.
    vk::QueueType queue_type = vk::queue_type_codes[choice & 3];
    bool twins = queue_type == vk::QueueType::FreeEmacsQueue;  // a .TXT and a .wrk a message
    const char* const names[2][3] = {{"A.MSG", "B.MSG", "C"}, {"A.TXT", "A.wrk", "B.TXT"}};
    int file_count = (choice >> 2) % 4;
    for (int f = 0; f < file_count; ++f) {
        size_t length = (in.byte() | (in.byte() << 8)) % 4096;
        if (length > in.size) length = in.size;
        fuzz::write_file(fuzz::scratch_dir() + names[twins][f], in.data, length);
        in.data += length;
        in.size -= length;
    }
    std::string before = fuzz::list_scratch();

    fuzz::reset_fake_stack();
    fuzz::FakeServer& server = fuzz::fake_server();
    server.time_out_at_end = (choice & 16) != 0;
    fuzz::take_arrivals(in, 255);
    static std::string mask;
    mask = fuzz::scratch_dir() + "*.*";
    vk::reset_options();
    vk::options.smtp_host = "smtp.example";
    vk::options.queue_mask = mask.c_str();
    std::snprintf(vk::options.domain, sizeof vk::options.domain, "client.example");
    vk::options.verbosity = std::getenv("FUZZ_SHOW") != nullptr ? 3 : 0;
    vk::set_queue_type(queue_type);
    if ((choice & 32) != 0) {
        vk::options.esmtp_user = "joe";
        vk::options.esmtp_password = "secret";
    }
    if ((choice & 64) != 0) vk::options.from_address = "me@here.example";
    if ((choice & 128) != 0) vk::options.flags |= vk::flag_add_date | vk::flag_save_x_sender;
    fuzz::run_session(vk::SessionState::SmtpCount);

    std::string after = fuzz::list_scratch();
    // Only files of the queue remain: no work file, no temporary file.
    for (size_t at = 0; at < after.size();) {
        size_t end = after.find('\n', at);
        std::string name = after.substr(at, end - at) + "\n";
        FUZZ_CHECK(before.find(name) != std::string::npos);
        at = end + 1;
    }
    // Each message's text ends with its own "." line; a message whose files went was sent
    // to that end (a FreeEmacs message is two files).
    int gone = lines_of(before) - lines_of(after);
    int ends = count(server.sent, "\r\n.\r\n");
    FUZZ_CHECK(gone <= (twins ? 2 * ends : ends));
    // No message goes out twice in one run.
    FUZZ_CHECK(ends <= lines_of(before));
    if (gone < lines_of(before) && lines_of(before) > 0)
        FUZZ_CHECK((vk::exit_status & vk::ExitSmtp) != 0 || twins);
    return 0;
}
