/*
 * Checks the MD5 code against known results, from the plain hash through HMAC to the two login
 * answers built on them. Small helpers turn a whole message into hex text, which lets the hash and
 * HMAC cases be tables of input and expected string. The APOP test also uses the plain hash helper
 * as its reference, while the CRAM-MD5 tests compare finished base64 responses. One test drives
 * the context by hand: init, then many updates, then final, which also wipes it.
 */
#include "codec/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Hashes everything in a single update. The 33 characters are two hex digits for each of the 16
// digest bytes, plus the NUL that ends the string on return.
std::string md5_of(const std::string& bytes) {
    vk::Md5Context context;
    uint8_t digest[16];
    char hex[33];
    vk::md5_init(context);
    vk::md5_update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
    vk::md5_final(digest, context);
    vk::md5_hex(digest, hex);
    return hex;
}

// Data comes before key, in the order hmac_md5 takes them, while the case table lists the key
// first. Both go with their lengths, so either may hold NUL bytes.
std::string hmac_of(const std::string& data, const std::string& key) {
    uint8_t digest[16];
    char hex[33];
    vk::hmac_md5(data.data(), static_cast<int>(data.size()), key.data(),
                 static_cast<int>(key.size()), digest);
    vk::md5_hex(digest, hex);
    return hex;
}

// Counts up from first: bytes_from(1, 25) gives 0x01 to 0x19. With first at 0 the string begins
// with a NUL, which is kept as an ordinary byte.
std::string bytes_from(int first, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += static_cast<char>(first + i);
    return s;
}

// The lengths exercise the padding: 62 characters leave no room in a 64-byte block for the 0x80
// byte and the 8-byte length, so a second block follows; 80 characters fill one block and leave 16
// bytes over.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        std::string input, hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_of(c.input), c.hex) << '"' << c.input << '"';
}

TEST(Md5, PiecesOfAnySizeGiveTheSameDigest) {
    // A million 'a's (a well-known vector), fed in pieces that straddle block edges.
    std::string block(1000, 'a');
    std::string expected = "7707d6ae4e027c70eea2a935c2296f21";
    EXPECT_EQ(md5_of(std::string(1000000, 'a')), expected);
    for (uint32_t piece : {1u, 7u, 63u, 64u, 65u, 1000u}) {
        vk::Md5Context context;
        vk::md5_init(context);
        for (uint32_t done = 0; done < 1000000;) {
            // The last piece is cut to what is left: pieces of 7 reach 999999 and end with 1 byte,
            // pieces of 65 reach 999960 and end with 40.
            uint32_t n = std::min<uint32_t>(piece, 1000000 - done);
            n = std::min<uint32_t>(n, 1000);
            vk::md5_update(context, block.data(), n);
            done += n;
        }
        uint8_t digest[16];
        char hex[33];
        vk::md5_final(digest, context);
        vk::md5_hex(digest, hex);
        EXPECT_EQ(hex, expected) << "pieces of " << piece;
        // The context is cleared by the final step.
        const auto* raw = reinterpret_cast<const uint8_t*>(&context);
        // Looks at the raw bytes of the whole object, so a single field left standing fails the
        // test. The digest is unaffected, as it lies in its own array.
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof context),
                  std::vector<uint8_t>(sizeof context, 0));
    }
}

TEST(HmacMd5, PublishedAndKeyLengthEdgeCases) {
    const struct {
        std::string key, data, hex;
    } cases[] = {
        // RFC 2104 / RFC 2202 test cases 1-7.
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {bytes_from(1, 25), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // Computed independently with Python's hmac module: a 64-byte key is used as it
        // is, a 65-byte key is hashed first, an empty key gives the bare pads.
        {bytes_from(0, 64), "Key size edge", "cfdbe4173c87235f731b4004e6312834"},
        {bytes_from(0, 65), "Key size edge", "9377506f81ecc0aef8e393715b58d841"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hmac_of(c.data, c.key), c.hex) << "key of " << c.key.size() << " bytes";
}

TEST(ApopDigest, Rfc1939ExampleAndLimits) {
    const char* stamp = "<1896.697170952@dbc.mtview.ca.us>";
    const char* digest = vk::apop_digest("tanstaaf", stamp);
    ASSERT_NE(digest, nullptr);
    EXPECT_STREQ(digest, "c4c9334bac560ecc979e58001b3e22fb");
    // An empty secret hashes the time stamp alone.
    EXPECT_STREQ(vk::apop_digest("", stamp), "6d7379174f7df9fb329480e5c47c1f1a");

    // Time stamp and secret together may fill 127 characters, not 128.
    std::string stamp_part = "<" + std::string(98, 's') + ">";  // 100 characters
    EXPECT_NE(vk::apop_digest(std::string(27, 'p').c_str(), stamp_part.c_str()), nullptr);
    // The secret is hashed directly behind the time stamp, so the plain hash of the joined string
    // must agree.
    EXPECT_STREQ(vk::apop_digest(std::string(27, 'p').c_str(), stamp_part.c_str()),
                 md5_of(stamp_part + std::string(27, 'p')).c_str());
    EXPECT_EQ(vk::apop_digest(std::string(28, 'p').c_str(), stamp_part.c_str()), nullptr);
    EXPECT_EQ(vk::apop_digest("secret", std::string(5000, 't').c_str()), nullptr);
}

TEST(CramMd5Response, Rfc2195Example) {
    const char* response = vk::cram_md5_response(
        "tim", "tanstaaftanstaaf", "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

TEST(CramMd5Response, ChallengeThatDecodesToNothingStillGivesAResponse) {
    // Both are the HMAC of empty data (checked with Python's hmac module).
    const char* expected = "dGltIGJhMDAxNjU5MWQ2MTI2NjIzNDhiMjBiY2Q3ZjQ0Mzlh";
    // The two longer challenges have more base64 characters behind a first one that carries no
    // data, so decoding has to stop there and not skip it.
    for (const char* challenge : {"", "=PDE4OTY", " PDE4OTY"})
        EXPECT_STREQ(vk::cram_md5_response("tim", "tanstaaftanstaaf", challenge), expected)
            << '"' << challenge << '"';
}

TEST(CramMd5Response, LimitsOfTheWorkBuffer) {
    // 127 challenge bytes and a 60-character user: the largest accepted inputs.
    // Expected value computed with Python's hmac and base64 modules.
    std::string challenge =
        "CzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9wBJktw"
        "lbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9Bk+Y4it0vccQQ==";
    std::string user(60, 'u');
    // User, space and 32 hex digits make 93 bytes, which base64 turns into 124 characters.
    EXPECT_STREQ(vk::cram_md5_response(user.c_str(), "pw", challenge.c_str()),
                 "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1"
                 "IDE5YWRlZmJlNjk1NmFhMmZjYjM3MjFiZTEzMmNkOTcy");
    // A 61st user character makes 94 bytes, which need 128 base64 characters, and the answer is
    // null.
    EXPECT_EQ(vk::cram_md5_response((user + "u").c_str(), "pw", challenge.c_str()), nullptr);
    // One more decoded byte (128) no longer fits; neither does a huge challenge.
    std::string longer = challenge.substr(0, challenge.size() - 2) + "A=";
    // Replacing the final "==" with "A=" makes the last group decode to two bytes, not one: 127
    // becomes 128. The 20000 characters stand for 15000 bytes.
    EXPECT_EQ(vk::cram_md5_response("tim", "pw", longer.c_str()), nullptr);
    EXPECT_EQ(vk::cram_md5_response("tim", "pw", std::string(20000, 'Q').c_str()), nullptr);
}

}  // namespace
