// Base64 with the RFC 4648 section 4 alphabet. The decoder validates nothing: it stops
// at the first character outside the alphabet, which is how the padding ends it.
#include "codec/base64.h"

#include <cstdint>
#include <cstring>

namespace vk {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of c in the alphabet, -1 when it is not in it (the terminator included).
int alphabet_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

char* base64_encode(const void* source, char* destination, int length) {
    if (source == nullptr || destination == nullptr) return nullptr;
    const auto* in = static_cast<const uint8_t*>(source);
    char* out = destination;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    int rest = length - i;
    if (rest == 1) {
        uint32_t group = uint32_t{in[i]} << 16;
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
    return destination;
}

char* base64_encode_string(const char* source, char* destination) {
    if (source == nullptr) return nullptr;
    return base64_encode(source, destination, static_cast<int>(std::strlen(source)));
}

int base64_decode(const char* source, void* destination) {
    if (source == nullptr || destination == nullptr) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t bits = 0;  // only the pending bits matter; older ones are masked off
    int pending = 0;
    int count = 0;
    for (const char* p = source;; ++p) {
        int index = alphabet_index(*p);
        if (index < 0) break;
        bits = ((bits << 6) | static_cast<uint32_t>(index)) & 0xfffff;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[count++] = static_cast<uint8_t>(bits >> pending);
        }
    }
    out[count] = 0;
    return count;
}

int base64_decoded_size(const char* source) {
    if (source == nullptr) return 0;
    int characters = 0;
    while (alphabet_index(source[characters]) >= 0)
        ++characters;
    return static_cast<int>(int64_t{characters} * 6 / 8);
}

}  // namespace vk
