// The EHLO reply's keywords, read line by line as the reply comes in.
#include "link/server_extensions.h"

namespace vk {

ServerExtensions server_extensions;

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the word of length bytes at text is name, in either case.
bool word_is(const char* text, int length, const char* name) {
    int i = 0;
    for (; i < length && name[i] != '\0'; ++i) {
        if (upper(text[i]) != name[i]) return false;
    }
    return i == length && name[i] == '\0';
}

struct Mechanism {
    const char* name;
    uint32_t bit;
};
constexpr Mechanism mechanisms[] = {
    {"CRAM-MD5", ext_auth_cram_md5},
    {"LOGIN", ext_auth_login},
    {"PLAIN", ext_auth_plain},
    {"XOAUTH2", ext_auth_xoauth2},
    {"OAUTHBEARER", ext_auth_oauthbearer},
};

// The mechanisms named after AUTH, separated by blanks.
void take_mechanisms(const char* p) {
    for (;;) {
        while (*p == ' ')
            ++p;
        if (*p == '\0') return;
        const char* word = p;
        while (*p != '\0' && *p != ' ')
            ++p;
        int length = static_cast<int>(p - word);
        for (const Mechanism& m : mechanisms) {
            if (word_is(word, length, m.name)) server_extensions.listed |= m.bit;
        }
    }
}

// "SIZE 10240000": the fixed limit; none given, 0 or a value that is not a number
// means no limit announced (RFC 1870 4). A value too large to hold is no limit either.
void take_size_limit(const char* p) {
    while (*p == ' ')
        ++p;
    int64_t limit = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (limit > (INT64_MAX - digit) / 10) return;
        limit = limit * 10 + digit;
    }
    if (*p != '\0' && *p != ' ') return;
    server_extensions.size_limit = limit;
}

}  // namespace

void ehlo_clear() {
    server_extensions = ServerExtensions{};
}

void ehlo_take_line(const char* line) {
    if (server_extensions.lines++ == 0) return;
    // "250-" or "250 ", then the keyword and its parameters.
    for (int i = 0; i < 4; ++i) {
        if (line[i] == '\0') return;
    }
    const char* keyword = line + 4;
    const char* p = keyword;
    while (*p != '\0' && *p != ' ' && *p != '=')
        ++p;
    int length = static_cast<int>(p - keyword);
    if (word_is(keyword, length, "AUTH") && *p != '\0') {
        take_mechanisms(p + 1);
    } else if (word_is(keyword, length, "PIPELINING")) {
        server_extensions.listed |= ext_pipelining;
    } else if (word_is(keyword, length, "SIZE")) {
        server_extensions.listed |= ext_size;
        take_size_limit(p);
    } else if (word_is(keyword, length, "8BITMIME")) {
        server_extensions.listed |= ext_8bitmime;
    } else if (word_is(keyword, length, "SMTPUTF8")) {
        server_extensions.listed |= ext_smtputf8;
    } else if (word_is(keyword, length, "STARTTLS")) {
        server_extensions.listed |= ext_starttls;
    }
}

bool ehlo_lists(uint32_t extensions) {
    return (server_extensions.listed & extensions) == extensions;
}

}  // namespace vk
