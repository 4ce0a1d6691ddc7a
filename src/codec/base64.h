// Base64 (RFC 4648 section 4 alphabet, "=" padding, one unbroken line).
#pragma once

namespace vk {

// Encodes length bytes of source into destination (4 * ceil(length / 3) + 1 bytes) and
// returns destination; length 0 or less gives the empty text; nullptr when either is nullptr.
char* base64_encode(const void* source, char* destination, int length);
// Encodes the characters of a text (not its terminator); nullptr when source is nullptr.
char* base64_encode_string(const char* source, char* destination);
// Decodes source until its terminator or the first character outside the alphabet;
// writes the bytes and a NUL; returns the byte count (0 when either is nullptr).
// destination must hold the decoded bytes plus one.
int base64_decode(const char* source, void* destination);
// The byte count base64_decode would return for source, without writing anything; lets
// a caller check that a fixed destination is large enough before decoding into it.
int base64_decoded_size(const char* source);

}  // namespace vk
