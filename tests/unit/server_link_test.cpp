#include "link/server_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "loopback.h"
#include "platform/host.h"
#include "session/options.h"
#include "session/session.h"
#include "session/status.h"

namespace fs = std::filesystem;

namespace {

// Lines that carry a secret keep only their first shown characters in the log; the line
// itself goes out unchanged. Without a connection nothing is sent, but the log copy is
// still written, as it is before every send.
TEST(ServerLink, LogCopyOfACommandIsMasked) {
    std::random_device seed;
    fs::path log = fs::temp_directory_path() / ("voskel-link-test-" + std::to_string(seed()));
    std::string log_name = log.string();
    vk::reset_options();
    vk::options.log_path = log_name.c_str();
    vk::start_time = vk::clock_now();  // entries then begin "  0 "
    vk::server_link.notice = vk::post_link_notice;

    struct Case {
        const char* line;
        int shown;
        int verbosity;
        const char* logged;  // nullptr: nothing logged
    };
    const std::string long_line(1023, 'z');
    const Case cases[] = {
        {"PASS secret", 5, 4, "PASS ****"},
        {"APOP mrose c4c9334bac560ecc979e58001b3e22fb", 11, 4, "APOP mrose ****"},
        {"AUTH PLAIN AGpvZQBzZWNyZXQ=", 11, 5, "AUTH PLAIN ****"},
        {"c2VjcmV0", 0, 4, "****"},
        {"PASS", 5, 4, "PASS****"},  // shown beyond the line keeps the whole line
        {"STAT", -1, 4, "STAT"},
        {"PASS secret", 5, 3, nullptr},         // below verbosity 4: no copy
        {long_line.c_str(), 2000, 4, nullptr},  // checked below: cut to fit, mask kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove(log);
        vk::options.verbosity = static_cast<uint16_t>(c.verbosity);
        std::snprintf(vk::command_buffer, sizeof vk::command_buffer, "%s", c.line);
        if (c.shown < 0) {
            vk::send_text(vk::command_buffer);
        } else {
            vk::send_secret_text(vk::command_buffer, c.shown);
        }
        EXPECT_STREQ(vk::command_buffer, c.line);

        std::ifstream in(log, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (c.line == long_line.c_str()) {
            EXPECT_EQ(text.substr(4), long_line.substr(0, 1019) + "****\r\n");
        } else if (c.logged == nullptr) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.substr(4), std::string(c.logged) + "\r\n");
        }
    }
    fs::remove(log);
    vk::server_link.notice = nullptr;
    vk::reset_options();
}

// A loopback peer that sends replies replies of "+OK" at once, then records every byte
// the client sends until it closes.
struct ReplyingPeer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    std::string received;

    explicit ReplyingPeer(int replies) {
        listener = test::loopback_socket(1, port);
        thread = std::thread([this, replies] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string all;
            for (int i = 0; i < replies; ++i)
                all += "+OK\r\n";
            send(fd, all.data(), all.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                received.append(buffer, static_cast<size_t>(n));
            close(fd);
        });
    }
    ~ReplyingPeer() {
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

// Commands sent ahead keep their lines in a shared ring: long lines fill it sooner than
// max_ahead, it wraps to the room its first lines left, and every line goes out once, in
// order, each turn matched to it. A line with a secret keeps only its literal part.
TEST(ServerLink, CommandsAheadShareARingOfLines) {
    unsetenv("VOSKEL_TCP_CFG");
    ASSERT_EQ(vk::stack_start(), 0);
    ReplyingPeer peer(1000);
    ASSERT_TRUE(vk::open_server("127.0.0.1", peer.port, "u"));
    auto line = [](int i) {
        char number[16];
        std::snprintf(number, sizeof number, " %04d", i);
        return "NOOP " + std::string(990, 'a' + i % 26) + number;  // 1000 characters
    };
    std::string expected;
    int queued = 0;
    while (vk::link_command_ahead(vk::AheadReply::Reply, "%s", line(queued).c_str()))
        expected += line(queued++) + "\r\n";
    EXPECT_EQ(queued, 16);  // 16 KiB of 1001-byte lines
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(vk::link_command_maybe_ahead(vk::pop_positive, "%s", line(i).c_str()));
    EXPECT_EQ(vk::commands_ahead(), 6);
    // The end of the ring has no room left: ten more go where the first ten were.
    while (vk::link_command_ahead(vk::AheadReply::Reply, "%s", line(queued).c_str()))
        expected += line(queued++) + "\r\n";
    EXPECT_EQ(queued, 26);
    for (int i = 10; i < queued; ++i) {
        ASSERT_STREQ(vk::next_command_ahead(), line(i).c_str());
        EXPECT_TRUE(vk::link_command_maybe_ahead(vk::pop_positive, "%s", line(i).c_str()));
    }
    EXPECT_EQ(vk::commands_ahead(), 0);

    // Short lines are bounded by count.
    int short_lines = 0;
    while (vk::link_command_ahead(vk::AheadReply::Reply, "LIST %d", short_lines))
        expected += "LIST " + std::to_string(short_lines++) + "\r\n";
    EXPECT_EQ(short_lines, vk::max_ahead);
    for (int i = 0; i < short_lines; ++i)
        EXPECT_TRUE(vk::link_command_maybe_ahead(vk::pop_positive, "LIST %d", i));

    EXPECT_TRUE(vk::link_secret_ahead("PASS ", "s3cret"));
    expected += "PASS s3cret\r\n";
    EXPECT_STREQ(vk::next_command_ahead(), "PASS ");
    EXPECT_EQ(std::string(vk::command_buffer, sizeof vk::command_buffer),
              std::string(sizeof vk::command_buffer, '\0'));
    EXPECT_TRUE(vk::link_secret_maybe_ahead(vk::pop_positive, "PASS ", "s3cret"));
    EXPECT_EQ(vk::commands_ahead(), 0);
    vk::close_server();
    peer.thread.join();
    EXPECT_EQ(peer.received, expected);
    vk::stack_abort(vk::stack_connection());
}

}  // namespace
