// Tests on message header lines.
#include "smtp/header_text.h"

namespace vk {

// Folds only A to Z, whatever the locale, and walks both strings until prefix ends, so an empty
// prefix matches.
bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        unsigned char a = static_cast<unsigned char>(*text);
        unsigned char b = static_cast<unsigned char>(*prefix);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + ('a' - 'A'));
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
        // A shorter text leaves here: its '\0' differs from prefix's byte, so nothing beyond it is
        // read.
        if (a != b) return false;
    }
    return true;
}

}  // namespace vk
