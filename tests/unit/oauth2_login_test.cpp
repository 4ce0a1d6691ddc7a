// The OAuth 2.0 client messages, against the published examples, and the decoding of
// the error challenge.
#include "link/oauth2_login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/server_link.h"
#include "session/options.h"

namespace {

using vk::OAuth2Mechanism;

TEST(OAuth2Login, ClientResponses) {
    // RFC 7628 4.1.
    ASSERT_EQ(
        vk::oauth2_format("AUTH OAUTHBEARER ", OAuth2Mechanism::OAuthBearer, "user@example.com",
                          "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "server.example.com", 143),
        17);
    EXPECT_STREQ(vk::sasl_line,
                 "AUTH OAUTHBEARER "
                 "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9"
                 "QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
    // The XOAUTH2 example of Google's documentation; host and port are not part of it.
    ASSERT_EQ(vk::oauth2_format("", OAuth2Mechanism::XOAuth2, "someuser@example.com",
                                "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "ignored", 1),
              0);
    EXPECT_STREQ(vk::sasl_line,
                 "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52Yj"
                 "NSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    // In the GS2 header ',' and '=' of the user are escaped (RFC 5801).
    ASSERT_EQ(vk::oauth2_format("", OAuth2Mechanism::OAuthBearer, "a,b=c", "t", "h", 25), 0);
    EXPECT_STREQ(vk::sasl_line, "bixhPWE9MkNiPTNEYywBaG9zdD1oAXBvcnQ9MjUBYXV0aD1CZWFyZXIgdAEB");
    vk::oauth2_wipe();
    EXPECT_EQ(vk::sasl_line[0], '\0');
}

TEST(OAuth2Login, TokenTooLongForTheLine) {
    // 12286 characters before CR LF hold 9213 bytes of response after "AUTH XOAUTH2 ".
    const std::string prefix = "AUTH XOAUTH2 ";
    const int overhead = static_cast<int>(std::strlen("user=u\001auth=Bearer \001\001"));
    const int room = (vk::sasl_line_size - 1 - static_cast<int>(prefix.size())) / 4 * 3;
    std::string fits(static_cast<size_t>(room - overhead), 't');
    EXPECT_EQ(vk::oauth2_format(prefix.c_str(), OAuth2Mechanism::XOAuth2, "u", fits.c_str(), "", 0),
              static_cast<int>(prefix.size()));
    EXPECT_LT(std::strlen(vk::sasl_line), static_cast<size_t>(vk::sasl_line_size));
    std::string longer = fits + "ttt";
    EXPECT_EQ(
        vk::oauth2_format(prefix.c_str(), OAuth2Mechanism::XOAuth2, "u", longer.c_str(), "", 0),
        -1);
    EXPECT_EQ(vk::sasl_line[0], '\0');
}

TEST(OAuth2Login, ErrorChallengeShownDecoded) {
    vk::reset_options();
    vk::options.verbosity = 0;
    const struct {
        const char* line;
        int offset;
        const char* shown;
    } cases[] = {
        {"334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=", 4,
         "334 {\"status\":\"401\",\"schemes\":\"Bearer\"}"},
        {"+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", 2, "+ {\"status\":\"invalid_token\"}"},
        {"+ AXsiYSI6MX0K", 2, "+ ?{\"a\":1}?"},  // control characters are not shown raw
        {"+", 2, "+"},                           // no text: nothing to show
        {"334 ", 4, "334 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::snprintf(vk::reply_buffer, vk::line_buffer_size, "%s", c.line);
        vk::oauth2_post_error_challenge(c.offset);
        EXPECT_STREQ(vk::reply_buffer, c.shown);
    }
    EXPECT_STREQ(vk::oauth2_error_response(OAuth2Mechanism::OAuthBearer), "AQ==");
    EXPECT_STREQ(vk::oauth2_error_response(OAuth2Mechanism::XOAuth2), "");
}

}  // namespace
