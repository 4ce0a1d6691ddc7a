#include "link/server_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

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

}  // namespace
