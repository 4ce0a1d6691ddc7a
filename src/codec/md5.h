// MD5 (RFC 1321), HMAC-MD5 (RFC 2104), hex digests and the two login proofs.
#pragma once

#include <cstdint>

namespace vk {

struct Md5Context {
    uint32_t state[4];  // chaining words A, B, C, D
    uint32_t count[2];  // bits hashed so far, low word first
    uint8_t block[64];  // the block being filled
};

void md5_init(Md5Context& context);
void md5_update(Md5Context& context, const void* bytes, uint32_t length);
// Appends padding and length, writes the digest and clears the context.
void md5_final(uint8_t digest[16], Md5Context& context);

// HMAC-MD5 of data under key (a key over 64 bytes is hashed first).
void hmac_md5(const void* data, int data_length, const void* key, int key_length,
              uint8_t digest[16]);

// 32 lowercase hex characters and a terminator into out (33 bytes).
void md5_hex(const uint8_t digest[16], char out[33]);

// Work buffer shared by apop_digest and cram_md5_response: 127 characters and a terminator.
constexpr int digest_work_size = 128;

// Hex MD5 of time stamp followed by secret, in the work buffer; nullptr when the two
// together exceed 127 characters (nothing is computed).
const char* apop_digest(const char* secret, const char* time_stamp);

// base64 of "user hexdigest", the HMAC-MD5 of the decoded challenge under the password,
// in the work buffer; nullptr when the user name is over 60 characters or the decoded
// challenge over 127 bytes (nothing is computed).
const char* cram_md5_response(const char* user, const char* password, const char* challenge);

}  // namespace vk
