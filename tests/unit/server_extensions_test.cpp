// The EHLO reply's AUTH keyword: which mechanisms count as offered.
#include "link/server_extensions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    std::vector<const char*> lines;  // the accepted reply lines, greeting line first
    // The exact set of bits, so a row also fails on a bit too many. "250 AUTH PLAINX LOGIN-" must
    // give 0, since neither word is a whole mechanism name.
    uint32_t listed;
};

TEST(ServerExtensions, AuthMechanismsListed) {
    using namespace vk;
    // Expected where two AUTH lines of one reply add up: "AUTH=LOGIN PLAIN" gives two of the bits
    // and the "AUTH CRAM-MD5" after it the third.
    const uint32_t all = ext_auth_cram_md5 | ext_auth_login | ext_auth_plain;
    const Case cases[] = {
        {{"250-mail.example.org", "250-AUTH LOGIN PLAIN", "250 8BITMIME"},
         ext_auth_login | ext_auth_plain | ext_8bitmime},
        {{"250-mail.example.org", "250 AUTH=LOGIN"}, ext_auth_login},  // the old form
        {{"250-mail.example.org", "250-AUTH=LOGIN PLAIN", "250 AUTH CRAM-MD5"}, all},
        {{"250-mail.example.org", "250 auth cram-md5  Login"}, ext_auth_cram_md5 | ext_auth_login},
        {{"250-mail.example.org", "250 AUTH XOAUTH2 OAUTHBEARER"},
         ext_auth_xoauth2 | ext_auth_oauthbearer},
        // The greeting line names the server, not an extension.
        {{"250 AUTH PLAIN"}, 0},
        {{"250-mail.example.org", "250 STARTTLS"}, ext_starttls},  // AUTH only after it
        {{"250-mail.example.org", "250 starttls"}, ext_starttls},
        {{"250-mail.example.org", "250 STARTTLSX"}, 0},
        {{"250 STARTTLS"}, 0},
        {{"250-mail.example.org", "250 AUTH"}, 0},
        {{"250-mail.example.org", "250 AUTHX PLAIN"}, 0},
        {{"250-mail.example.org", "250 X-AUTH PLAIN"}, 0},
        {{"250-mail.example.org", "250 AUTH PLAINX LOGIN-"}, 0},
        {{"250-mail.example.org", "250-HELP AUTH PLAIN", "25"}, 0},
        {{"250-mail.example.org", "250-pipelining", "250 AUTH PLAIN"},
         ext_pipelining | ext_auth_plain},
        {{"250-mail.example.org", "250 PIPELINING"}, ext_pipelining},
        {{"250 PIPELINING"}, 0},
        {{"250-mail.example.org", "250 PIPELININGX"}, 0},
        {{"250-mail.example.org", "250 X-PIPELINING"}, 0},
        {{"250-mail.example.org", "250-size 1000", "250-8bitmime", "250 SMTPUTF8"},
         ext_size | ext_8bitmime | ext_smtputf8},
        {{"250-mail.example.org", "250-SIZEX", "250-8BITMIMEX", "250 X-SMTPUTF8"}, 0},
    };
    for (const Case& c : cases) {
        // The bits gather over the lines of a reply, so those of the row before have to go first.
        // The clear also makes the next line count as the greeting again, which is why "250
        // STARTTLS" on its own lists nothing.
        ehlo_clear();
        for (const char* line : c.lines)
            ehlo_take_line(line);
        EXPECT_EQ(server_extensions.listed, c.listed) << c.lines.back();
    }
}

TEST(ServerExtensions, SizeLimitAnnounced) {
    using namespace vk;
    struct SizeCase {
        const char* line;
        int64_t limit;  // 0: no limit announced
    };
    // 9223372036854775800 lies 7 below INT64_MAX and is kept as it is. The row of twenty nines is
    // beyond that range and gives 0, not the largest value.
    const SizeCase cases[] = {
        {"250 SIZE 10240000", 10240000},
        {"250 SIZE", 0},
        {"250 SIZE 0", 0},  // RFC 1870 4: no fixed maximum
        {"250 SIZE  52428800", 52428800},
        {"250 SIZE 99999999999999999999", 0},  // too large to hold: no limit
        {"250 SIZE 12ab", 0},
        {"250 SIZE=1000", 0},
        {"250 SIZE 9223372036854775800", 9223372036854775800},
    };
    for (const SizeCase& c : cases) {
        ehlo_clear();
        // The first line after a clear is passed over as the greeting, so the SIZE line has to
        // come second to be looked at.
        ehlo_take_line("250-mail.example.org");
        ehlo_take_line(c.line);
        // The keyword counts as listed even when its number is of no use: "250 SIZE 12ab" sets
        // ext_size and leaves the limit at 0.
        EXPECT_TRUE(ehlo_lists(ext_size)) << c.line;
        EXPECT_EQ(server_extensions.size_limit, c.limit) << c.line;
    }
}

TEST(ServerExtensions, ClearForgetsTheLastReply) {
    using namespace vk;
    ehlo_clear();
    ehlo_take_line("250-mail.example.org");
    ehlo_take_line("250 AUTH PLAIN");
    EXPECT_TRUE(ehlo_lists(ext_auth_plain));
    ehlo_clear();
    ehlo_take_line("250-mail.example.org");
    // This second reply holds only a greeting, so the bit could come from nowhere but the first
    // one.
    EXPECT_FALSE(ehlo_lists(ext_auth_plain));
}

}  // namespace
