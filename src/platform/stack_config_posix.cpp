// The stack's configuration file: one "NAME = value" setting a line.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Set by stack_config_preview: a read ahead of the start says nothing; the start's does.
bool quiet = false;

// The settings whose value is a shell command: it runs to the end of its line, since
// '#' and ';' belong to the shell's syntax. For a line that sets one, the field it goes
// into (name: the setting's name, size: the field's size); else nullptr, the line
// unchanged.
char* command_setting(const char* line, const char*& name, size_t& size) {
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) return nullptr;
    const char* from = line;
    const char* to = equals;
    while (from < to && (*from == ' ' || *from == '\t'))
        ++from;
    while (to > from && (to[-1] == ' ' || to[-1] == '\t'))
        --to;
    const struct {
        const char* name;
        char* field;
        size_t size;
    } settings[] = {
        {"POP3_PASSWORD_COMMAND", stack_config.pop3_password_command,
         sizeof stack_config.pop3_password_command},
        {"SMTP_PASSWORD_COMMAND", stack_config.smtp_password_command,
         sizeof stack_config.smtp_password_command},
        {"DELIVERY_COMMAND", stack_config.delivery_command, sizeof stack_config.delivery_command}};
    for (const auto& s : settings) {
        size_t n = std::strlen(s.name);
        if (static_cast<size_t>(to - from) == n && strncasecmp(from, s.name, n) == 0) {
            name = s.name;
            size = s.size;
            return s.field;
        }
    }
    return nullptr;
}

// Notice on standard error, under the stack's own name and the file's.
void config_notice(const char* path, int line, const char* what, const char* detail) {
    if (quiet) return;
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

// A size in bytes: digits only, up to 2^62 (no file comes near it).
bool parse_bytes(const char* text, int64_t& value) {
    if (*text == '\0') return false;
    int64_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (n > (int64_t{1} << 62) / 10) return false;  // before the product could overflow
        n = n * 10 + (*p - '0');
        if (n > (int64_t{1} << 62)) return false;
    }
    value = n;
    return true;
}

bool name_is(const char* name, const char* wanted) {
    return strcasecmp(name, wanted) == 0;
}

// "995, 465" or "995 465"; an empty list names no port.
bool parse_ports(const char* text, uint16_t* ports, int& count) {
    count = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        if (*p == '\0') return true;
        long n = 0;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            if (n > 65535) return false;
        }
        if (p == digits || n == 0 || count == max_tls_ports) return false;
        if (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') return false;
        ports[count++] = static_cast<uint16_t>(n);
    }
}

bool parse_switch(const char* text, bool& value) {
    for (const char* on : {"on", "yes", "true", "1"}) {
        if (strcasecmp(text, on) == 0) {
            value = true;
            return true;
        }
    }
    for (const char* off : {"off", "no", "false", "0"}) {
        if (strcasecmp(text, off) == 0) {
            value = false;
            return true;
        }
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 hex digits, with or without ':' between the bytes (as openssl x509 -fingerprint
// prints them).
bool parse_fingerprint(const char* text, unsigned char* digest) {
    int n = 0;
    for (const char* p = text; *p;) {
        if (*p == ':') {
            ++p;
            continue;
        }
        int high = hex_value(p[0]);
        int low = high < 0 ? -1 : hex_value(p[1]);
        if (low < 0 || n == fingerprint_size) return false;
        digest[n++] = static_cast<unsigned char>(high * 16 + low);
        p += 2;
    }
    return n == fingerprint_size;
}

// A relative path in the file names a file beside it, so that the file means the same
// from whatever directory a run starts (cron starts in the home directory). Writes the
// path to use into out; false when it does not fit.
bool path_beside(const char* config_path, const char* value, char* out, size_t size) {
    const char* slash = value[0] == '/' ? nullptr : std::strrchr(config_path, '/');
    int directory_length = slash != nullptr ? static_cast<int>(slash + 1 - config_path) : 0;
    int n = std::snprintf(out, size, "%.*s%s", directory_length, config_path, value);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Which lines set the two TLS port lists, for the check that no port is in both.
struct PortLines {
    int implicit = 0;
    int starttls = 0;
};

// Applies one setting; returns null when taken, else the reason it is not.
const char* apply_setting(const char* path, const char* name, const char* value, int line,
                          PortLines& lines) {
    StackConfig& k = stack_config;
    if (name_is(name, "SOCKDELAY"))
        return parse_seconds(value, k.socket_delay) ? nullptr : "bad number for ";
    if (name_is(name, "INACTIVE"))
        return parse_seconds(value, k.inactive) ? nullptr : "bad number for ";
    if (name_is(name, "HOSTNAME")) {
        size_t n = std::strlen(value);
        if (n >= sizeof k.host_name) return "value too long for ";
        std::memcpy(k.host_name, value, n + 1);
        k.host_name_set = true;
        return nullptr;
    }
    if (name_is(name, "PIPELINING")) {
        bool on = false;
        if (!parse_switch(value, on)) return "expected on or off for ";
        k.pipelining = on ? Pipelining::On : Pipelining::Off;
        return nullptr;
    }
    if (name_is(name, "MAX_MESSAGE_SIZE"))
        return parse_bytes(value, k.max_message_size) ? nullptr : "bad number for ";
    if (name_is(name, "CLEAR_TEXT_LOGIN"))
        return parse_switch(value, k.clear_text_login) ? nullptr : "expected on or off for ";
    if (name_is(name, "UIDL")) {
        bool on = false;
        if (!parse_switch(value, on)) return "expected on or off for ";
        k.uidl = on ? UidlUse::On : UidlUse::Off;
        return nullptr;
    }
    if (name_is(name, "TLS_IMPLICIT")) {
        lines.implicit = line;
        return parse_ports(value, k.tls_implicit, k.tls_implicit_count) ? nullptr
                                                                        : "bad port list for ";
    }
    if (name_is(name, "TLS_STARTTLS")) {
        lines.starttls = line;
        return parse_ports(value, k.tls_starttls, k.tls_starttls_count) ? nullptr
                                                                        : "bad port list for ";
    }
    if (name_is(name, "TLS_WHEN_OFFERED"))
        return parse_switch(value, k.tls_when_offered) ? nullptr : "expected on or off for ";
    if (name_is(name, "TLS_VERIFY"))
        return parse_switch(value, k.tls_verify) ? nullptr : "expected on or off for ";
    if (name_is(name, "TLS_CA_FILE")) {
        if (value[0] == '\0') return "no path for ";
        return path_beside(path, value, k.tls_ca_file, sizeof k.tls_ca_file)
                   ? nullptr
                   : "value too long for ";
    }
    if (name_is(name, "TLS_FINGERPRINT")) {
        k.tls_fingerprint_set = parse_fingerprint(value, k.tls_fingerprint);
        return k.tls_fingerprint_set ? nullptr : "expected 64 hex digits (SHA-256) for ";
    }
    if (name_is(name, "AUTH_OAUTH2")) {
        const struct {
            const char* text;
            OAuth2Mechanism mechanism;
        } values[] = {{"off", OAuth2Mechanism::Off},
                      {"xoauth2", OAuth2Mechanism::XOAuth2},
                      {"oauthbearer", OAuth2Mechanism::OAuthBearer}};
        for (const auto& v : values) {
            if (name_is(value, v.text)) {
                k.auth_oauth2 = v.mechanism;
                return nullptr;
            }
        }
        return "expected off, xoauth2 or oauthbearer for ";
    }
    return "unknown setting ";
}

bool take_command(const char* value, char* command, size_t size) {
    size_t n = std::strlen(value);
    if (n >= size) return false;
    std::memcpy(command, value, n + 1);
    return true;
}

// A file that names a command decides what the program runs: like ssh with its
// configuration, it is refused unless it belongs to the user (or root) and nobody else
// can write it.
bool safe_for_commands(const char* path, FILE* f) {
    const StackConfig& k = stack_config;
    bool password = k.pop3_password_command[0] != '\0' || k.smtp_password_command[0] != '\0';
    if (!password && k.delivery_command[0] == '\0') return true;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) {
        config_notice(path, 0, "cannot be read: ", std::strerror(errno));
        return false;
    }
    char detail[96];
    if (st.st_uid != getuid() && st.st_uid != 0) {
        std::snprintf(detail, sizeof detail, "belongs to uid %u; it must be yours",
                      static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(detail, sizeof detail, "can be written by others (mode %04o); chmod go-w",
                      static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return true;
    }
    config_notice(path, 0,
                  password ? "names a password command but " : "names a delivery command but ",
                  detail);
    return false;
}

bool in_list(const uint16_t* ports, int count, uint16_t port) {
    for (int i = 0; i < count; ++i)
        if (ports[i] == port) return true;
    return false;
}

// A port named in TLS_STARTTLS leaves the default implicit list; named in both lists
// given in the file it is an error (the line of the later list is named).
bool settle_port_lists(const char* path, const PortLines& lines) {
    StackConfig& k = stack_config;
    int kept = 0;
    for (int i = 0; i < k.tls_implicit_count; ++i) {
        uint16_t port = k.tls_implicit[i];
        if (!in_list(k.tls_starttls, k.tls_starttls_count, port)) {
            k.tls_implicit[kept++] = port;
        } else if (lines.implicit != 0) {
            char detail[16];
            std::snprintf(detail, sizeof detail, "%u", port);
            config_notice(path, std::max(lines.implicit, lines.starttls),
                          "port in both TLS_IMPLICIT and TLS_STARTTLS: ", detail);
            return false;
        }
    }
    k.tls_implicit_count = kept;
    return true;
}

}  // namespace

OAuth2Mechanism stack_oauth2_mechanism() {
    return stack_config.auth_oauth2;
}

int stack_inactive_seconds() {
    return stack_config.inactive;
}

const char* stack_delivery_command() {
    return stack_config.delivery_command[0] != '\0' ? stack_config.delivery_command : nullptr;
}

int64_t stack_max_message_size() {
    return stack_config.max_message_size;
}

bool stack_clear_text_login() {
    return stack_config.clear_text_login;
}

const char* stack_password_command(SecretFor phase) {
    const char* command = phase == SecretFor::Pop3 ? stack_config.pop3_password_command
                                                   : stack_config.smtp_password_command;
    return command[0] != '\0' ? command : nullptr;
}

void stack_config_preview() {
    const char* path = std::getenv("VOSKEL_TCP_CFG");
    quiet = true;
    stack_config_load(path != nullptr && *path != '\0' ? path : nullptr);
    quiet = false;
}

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
    PortLines port_lines;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        size_t n = std::strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n' && !std::feof(f)) {
            config_notice(path, number, "line too long", "");
            result = 2;
            break;
        }
        // A command setting keeps its whole value; any other line ends at a comment.
        const char* command_name = nullptr;
        size_t command_size = 0;
        char* command = command_setting(line, command_name, command_size);
        if (command != nullptr) {
            char* value = trim(std::strchr(line, '=') + 1);
            if (*value == '\0' || !take_command(value, command, command_size)) {
                config_notice(path, number,
                              *value == '\0' ? "no command for " : "value too long for ",
                              command_name);
                result = 2;
                break;
            }
            continue;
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
        const char* refused = apply_setting(path, name, value, number, port_lines);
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
    if (result == 0 && !safe_for_commands(path, f)) result = 2;
    std::fclose(f);
    if (result == 0 && !settle_port_lists(path, port_lines)) result = 2;
    return result;
}

}  // namespace vk
