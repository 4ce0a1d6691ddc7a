#include "codec/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // AUTH PLAIN credentials begin with a NUL; high-bit bytes are bytes like any other.
        {std::string("\0tim\0tanstaaf", 13), "AHRpbQB0YW5zdGFhZg=="},
        {"\xff\xfe\xfd\x80", "//79gA=="},
    };
    for (const auto& c : cases) {
        // One guard byte beyond the documented size shows any overrun.
        std::string out(4 * ((c.bytes.size() + 2) / 3) + 2, '#');
        EXPECT_EQ(vk::base64_encode(c.bytes.data(), out.data(), static_cast<int>(c.bytes.size())),
                  out.data());
        EXPECT_STREQ(out.c_str(), c.text.c_str());
        EXPECT_EQ(out.back(), '#');

        std::string back(c.bytes.size() + 2, '#');
        EXPECT_EQ(vk::base64_decode(c.text.c_str(), back.data()), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(back.substr(0, c.bytes.size()), c.bytes);
        EXPECT_EQ(back[c.bytes.size()], '\0');
        EXPECT_EQ(back.back(), '#');
        EXPECT_EQ(vk::base64_decoded_size(c.text.c_str()), static_cast<int>(c.bytes.size()));
    }
}

TEST(Base64, EncodeStringStopsAtTheTerminator) {
    char out[32];
    EXPECT_STREQ(vk::base64_encode_string("tim", out), "dGlt");
    EXPECT_STREQ(vk::base64_encode_string("", out), "");
}

TEST(Base64, DecoderStopsAtTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9v YmFy", "foo"},      // a blank
        {"Zm9v\r\nYmFy", "foo"},   // a line break
        {"Zg==Zm9v", "f"},         // the padding ends it; what follows is ignored
        {"Zm9vYmFy!", "foobar"},   // trailing junk
        {"Zm9", "fo"},             // no padding needed
        {"Zm9vY", "foo"},          // six left-over bits are dropped
        {"Z", ""},                 // one character is not a byte
        {"=Zm9v", ""},             // nothing before the stop
        {"-_-_", ""},              // the URL-safe alphabet is not this one
        {"+/+/", "\xfb\xff\xbf"},  // the last two alphabet characters
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(vk::base64_decode(c.text, out), static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(out[c.bytes.size()], '\0') << c.text;
        EXPECT_EQ(vk::base64_decoded_size(c.text), static_cast<int>(c.bytes.size())) << c.text;
    }
}

TEST(Base64, NoLengthOrNoBufferWritesNothing) {
    char out[8] = "#######";
    EXPECT_STREQ(vk::base64_encode("abc", out, 0), "");
    EXPECT_STREQ(vk::base64_encode("abc", out, -5), "");

    std::memset(out, '#', sizeof out);
    EXPECT_EQ(vk::base64_encode(nullptr, out, 3), nullptr);
    EXPECT_EQ(vk::base64_encode_string(nullptr, out), nullptr);
    EXPECT_EQ(vk::base64_decode(nullptr, out), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    EXPECT_EQ(vk::base64_encode("abc", nullptr, 3), nullptr);
    EXPECT_EQ(vk::base64_decode("Zm9v", nullptr), 0);
}

}  // namespace
