// MD5 as in RFC 1321 (its reference implementation's init/update/final shape), HMAC-MD5
// as in RFC 2104, and the APOP (RFC 1939) and CRAM-MD5 (RFC 2195) proofs built on them.
#include "codec/md5.h"

#include <cstring>

#include "codec/base64.h"

namespace vk {

namespace {

// Each call of either function overwrites the result of the one before, so a caller has to use or
// copy the returned text first. cram_md5_response also decodes the challenge into it before the
// response replaces it.
char digest_work[digest_work_size];  // results of apop_digest and cram_md5_response

// Credentials pass through these buffers; the compiler must not drop the clearing.
void wipe(void* bytes, size_t length) {
    // Stores through a volatile pointer count as observable behaviour, so they stay even when the
    // buffer is about to go out of scope; a plain memset there could be removed as dead.
    volatile auto* p = static_cast<volatile uint8_t*>(bytes);
    while (length-- > 0)
        *p++ = 0;
}

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the shift table stays
// within 4 to 23.
constexpr uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Per-round shift amounts and the sine-derived constants T[1..64] of RFC 1321 3.4.
constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Mixes one 64-byte block into state. The rounds work on copies of the four words, and the old
// state is still needed for the sums at the end.
void md5_transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* b = block + 4 * i;  // little-endian words, whatever the host
        x[i] = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
               (uint32_t{b[3]} << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        // Each round of 16 steps has its own mixing function and reads every word of the block
        // once, in its own order: step 17 takes word (5 * 17 + 1) % 16 = 6, step 33 word 8 and
        // step 49 word 7.
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d), k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d), k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d, k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d), k = (7 * i) % 16;
                break;
        }
        // Computed before the four words move along, because it needs the old a and b. The sums
        // wrap modulo 2^32, as MD5 requires.
        uint32_t next = b + rotate_left(a + f + x[k] + sines[i], shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    wipe(x, sizeof x);
}

}  // namespace

void md5_init(Md5Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count[0] = 0;
    context.count[1] = 0;
}

void md5_update(Md5Context& context, const void* bytes, uint32_t length) {
    if (length == 0) return;  // bytes may then be nullptr
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Bytes already waiting in block, taken from the bit count before this call raises it: 24 bits
    // give 3.
    uint32_t used = (context.count[0] >> 3) & 63;
    uint32_t low = context.count[0] + (length << 3);
    // An unsigned sum smaller than one of its terms has wrapped, which is the carry into the high
    // word. The three bits that length << 3 loses are added below: 2^29 bytes add 0 to the low
    // word and 1 to the high one.
    if (low < context.count[0]) ++context.count[1];
    context.count[0] = low;
    context.count[1] += length >> 29;

    uint32_t i = 0;
    uint32_t room = 64 - used;
    // Completes the waiting block, then hashes whole blocks straight from the input. With 60 bytes
    // waiting and 70 new ones, 4 fill the block, 64 are hashed in place and 2 are kept for the
    // next call.
    if (length >= room) {
        std::memcpy(context.block + used, in, room);
        md5_transform(context.state, context.block);
        for (i = room; i + 63 < length; i += 64)
            md5_transform(context.state, in + i);
        used = 0;
    }
    std::memcpy(context.block + used, in + i, length - i);
}

void md5_final(uint8_t digest[16], Md5Context& context) {
    // Saved before the padding goes in, because md5_update counts the padding as well.
    uint8_t bit_count[8];
    for (int i = 0; i < 8; ++i)
        bit_count[i] = static_cast<uint8_t>(context.count[i / 4] >> (8 * (i % 4)));
    static const uint8_t padding[64] = {0x80};
    uint32_t used = (context.count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least the 0x80 byte is
    // always added: 55 waiting bytes take 1, while 56 take 64 and spill into a second block.
    uint32_t pad_length = used < 56 ? 56 - used : 120 - used;
    md5_update(context, padding, pad_length);
    md5_update(context, bit_count, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (8 * (i % 4)));
    wipe(&context, sizeof context);
}

void hmac_md5(const void* data, int data_length, const void* key, int key_length,
              uint8_t digest[16]) {
    if (data_length < 0) data_length = 0;
    if (key_length < 0) key_length = 0;
    Md5Context context;
    uint8_t key_digest[16];
    // A key of exactly 64 bytes is used as it is. key_digest lives to the end of the function, so
    // key may point to it.
    if (key_length > 64) {
        md5_init(context);
        md5_update(context, key, static_cast<uint32_t>(key_length));
        md5_final(key_digest, context);
        key = key_digest;
        key_length = 16;
    }
    uint8_t inner_pad[64] = {};
    uint8_t outer_pad[64] = {};
    // An empty key may come as nullptr, which memcpy must not be given; the pads then stay all
    // zero before the XOR.
    if (key_length > 0) {
        std::memcpy(inner_pad, key, static_cast<size_t>(key_length));
        std::memcpy(outer_pad, key, static_cast<size_t>(key_length));
    }
    for (int i = 0; i < 64; ++i) {
        inner_pad[i] ^= 0x36;
        outer_pad[i] ^= 0x5c;
    }
    uint8_t inner[16];
    md5_init(context);
    md5_update(context, inner_pad, 64);
    md5_update(context, data, static_cast<uint32_t>(data_length));
    md5_final(inner, context);
    // md5_final has cleared the context, so the outer hash needs a fresh start.
    md5_init(context);
    md5_update(context, outer_pad, 64);
    md5_update(context, inner, 16);
    md5_final(digest, context);
    wipe(key_digest, sizeof key_digest);
    wipe(inner_pad, sizeof inner_pad);
    wipe(outer_pad, sizeof outer_pad);
}

void md5_hex(const uint8_t digest[16], char out[33]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
}

const char* apop_digest(const char* secret, const char* time_stamp) {
    if (secret == nullptr || time_stamp == nullptr) return nullptr;
    size_t stamp_length = std::strlen(time_stamp);
    size_t secret_length = std::strlen(secret);
    if (stamp_length + secret_length > digest_work_size - 1) return nullptr;
    std::memcpy(digest_work, time_stamp, stamp_length);
    std::memcpy(digest_work + stamp_length, secret, secret_length + 1);

    Md5Context context;
    uint8_t digest[16];
    md5_init(context);
    md5_update(context, digest_work, static_cast<uint32_t>(stamp_length + secret_length));
    md5_final(digest, context);
    // Has to come before md5_hex, which writes only 33 bytes and would leave the rest of a longer
    // text in place; afterwards it would erase the result.
    wipe(digest_work, sizeof digest_work);  // the secret must not linger behind the digest
    md5_hex(digest, digest_work);
    return digest_work;
}

const char* cram_md5_response(const char* user, const char* password, const char* challenge) {
    if (user == nullptr || password == nullptr || challenge == nullptr) return nullptr;
    // 60 + 1 + 32 = 93 characters become 124 in base64, 125 with the terminator. A user name of 61
    // would need 129 bytes, one more than the buffer has.
    constexpr size_t max_user = 60;  // so that base64 of "user hexdigest" fits the work buffer
    size_t user_length = std::strlen(user);
    if (user_length > max_user) return nullptr;
    // Checked before decoding, so that no challenge can run past the work buffer.
    if (base64_decoded_size(challenge) > digest_work_size - 1) return nullptr;
    int challenge_length = base64_decode(challenge, digest_work);

    uint8_t digest[16];
    hmac_md5(digest_work, challenge_length, password, static_cast<int>(std::strlen(password)),
             digest);
    char response[128];  // "user hexdigest": at most 60 + 1 + 32 characters and a terminator
    std::memcpy(response, user, user_length);
    response[user_length] = ' ';
    md5_hex(digest, response + user_length + 1);
    // The decoded challenge is overwritten here, so the HMAC must already be done.
    base64_encode_string(response, digest_work);
    wipe(response, sizeof response);
    wipe(digest, sizeof digest);
    return digest_work;
}

}  // namespace vk
