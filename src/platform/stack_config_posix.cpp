// The stack's configuration file: one "NAME = value" setting a line.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/stack_internal.h"

namespace vk {

StackConfig stack_config;

namespace {

// A setting line longer than this is refused rather than read in pieces.
constexpr int config_line_size = 1024;
// Upper bound for a delay in seconds (11 days): keeps millisecond sums far from overflow.
constexpr long max_delay_seconds = 1000000;

// Notice on standard error, under the stack's own name and the file's.
void config_notice(const char* path, int line, const char* what, const char* detail) {
    char text[config_line_size + 256];
    if (line > 0)
        std::snprintf(text, sizeof text, "VOSKEL_TCP_CFG %s line %d: %s%s", path, line, what,
                      detail);
    else
        std::snprintf(text, sizeof text, "VOSKEL_TCP_CFG %s: %s%s", path, what, detail);
    console_write_error(text);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Cuts leading and trailing blanks in place.
char* trim(char* s) {
    while (is_blank(*s))
        ++s;
    char* end = s + std::strlen(s);
    while (end > s && is_blank(end[-1]))
        --end;
    *end = '\0';
    return s;
}

bool parse_seconds(const char* text, int& value) {
    if (*text == '\0') return false;
    long n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > max_delay_seconds) return false;
    }
    value = static_cast<int>(n);
    return true;
}

bool name_is(const char* name, const char* wanted) {
    return strcasecmp(name, wanted) == 0;
}

// Applies one setting; returns null when taken, else the reason it is not.
const char* apply_setting(const char* name, const char* value) {
    if (name_is(name, "SOCKDELAY")) {
        if (!parse_seconds(value, stack_config.socket_delay)) return "bad number for ";
        return nullptr;
    }
    if (name_is(name, "INACTIVE")) {
        if (!parse_seconds(value, stack_config.inactive)) return "bad number for ";
        return nullptr;
    }
    if (name_is(name, "HOSTNAME")) {
        size_t n = std::strlen(value);
        if (n >= sizeof stack_config.host_name) return "value too long for ";
        std::memcpy(stack_config.host_name, value, n + 1);
        stack_config.host_name_set = true;
        return nullptr;
    }
    return "unknown setting ";
}

}  // namespace

int stack_config_load(const char* path) {
    stack_config = StackConfig{};
    if (path == nullptr) return 0;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        config_notice(path, 0, "cannot be read: ", std::strerror(errno));
        return 2;
    }
    char line[config_line_size + 2];
    int number = 0;
    int result = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        size_t n = std::strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n' && !std::feof(f)) {
            config_notice(path, number, "line too long", "");
            result = 2;
            break;
        }
        char* comment = std::strpbrk(line, "#;");
        if (comment != nullptr) *comment = '\0';
        char* text = trim(line);
        if (*text == '\0') continue;
        char* equals = std::strchr(text, '=');
        if (equals == nullptr) {
            config_notice(path, number, "expected NAME = value: ", text);
            result = 2;
            break;
        }
        *equals = '\0';
        char* name = trim(text);
        char* value = trim(equals + 1);
        const char* refused = apply_setting(name, value);
        if (refused != nullptr) {
            config_notice(path, number, refused, name);
            result = 2;
            break;
        }
    }
    if (result == 0 && std::ferror(f)) {
        config_notice(path, number + 1, "cannot be read: ", std::strerror(errno));
        result = 2;
    }
    std::fclose(f);
    return result;
}

}  // namespace vk
