// Base64: decoding any text stays within the size it announces, and every byte string
// comes back unchanged through encoding and decoding.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as a text: up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    int expected = vk::base64_decoded_size(text.c_str());
    FUZZ_CHECK(expected >= 0 && static_cast<size_t>(expected) <= text.size());
    // Exactly the room announced, so that one byte more is caught.
    std::vector<char> decoded(static_cast<size_t>(expected) + 1);
    int n = vk::base64_decode(text.c_str(), decoded.data());
    FUZZ_CHECK(n == expected);
    FUZZ_CHECK(decoded[static_cast<size_t>(n)] == '\0');

    // The whole input as bytes, encoded and decoded again.
    int length = static_cast<int>(size < 30000 ? size : 30000);
    std::vector<char> encoded(4 * ((static_cast<size_t>(length) + 2) / 3) + 1);
    FUZZ_CHECK(vk::base64_encode(data, encoded.data(), length) == encoded.data());
    FUZZ_CHECK(std::strlen(encoded.data()) == encoded.size() - 1);
    std::vector<char> back(static_cast<size_t>(length) + 1);
    FUZZ_CHECK(vk::base64_decoded_size(encoded.data()) == length);
    FUZZ_CHECK(vk::base64_decode(encoded.data(), back.data()) == length);
    FUZZ_CHECK(length == 0 || std::memcmp(back.data(), data, static_cast<size_t>(length)) == 0);
    return 0;
}
