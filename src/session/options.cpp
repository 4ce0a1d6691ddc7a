// The argument scan: options, values, argument files and the completeness check.
#include "session/options.h"

#include <cstring>
#include <iterator>

#include "platform/file.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "session/session.h"
#include "session/status.h"
#include "session/usage.h"

namespace vk {

RunOptions options;
ScanState scan_state;

namespace {

// The text of all argument files of a run, one after another, in one argument area of
// 1024 bytes: together at most that much text, as on DOS. A file whose text ends
// inside a token gets a terminator byte of its own after it, so that the next
// file's text cannot run into that token; these bytes do not count against the 1024,
// and there is at most one for each non-empty file, hence the doubled storage.
constexpr int argument_area_size = 1024;
char argument_area[2 * argument_area_size];
int area_fill = 0;  // bytes of file text placed in the area (at most 1024)
int area_end = 0;   // bytes of the storage in use: the text and the added terminators

File argument_file;  // open only while one argument file is read

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f';
}

// -v: leading white space, one sign, digits; modulo 65536 like a 16-bit unsigned
// conversion, so -1 gives 65535.
uint16_t read_decimal(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = (value * 10 + (*text - '0')) & 0xFFFF;
    if (negative) value = (0x10000 - value) & 0xFFFF;
    return static_cast<uint16_t>(value);
}

void set_flag(uint16_t flag, bool on) {
    options.flags = on ? (options.flags | flag) : (options.flags & ~flag);
}

// Copies at most capacity - 1 characters of text; the option defines the cut.
void copy_prefix(char* field, int capacity, const char* text) {
    int n = 0;
    while (n < capacity - 1 && text[n] != '\0') {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
}

// A port text: blanks, one sign, decimal digits up to the first other character, as
// for any number; but a port outside 1..65535 is refused rather than wrapped, so that
// a mistyped port cannot send the password to another service.
bool read_port(const char* text, uint16_t& port) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    if (*text == '-') return false;
    if (*text == '+') ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Splits "host[:port]" in place; an empty host switches the phase off. An IPv6 address
// stands in brackets ("[::1]:110"), so the port's colon is the first after the ']'.
// False, nothing changed, for a port outside 1..65535.
bool apply_server(char* text, const char*& host, uint16_t& port) {
    char* bracket = text[0] == '[' ? std::strchr(text, ']') : nullptr;
    char* colon = std::strchr(bracket != nullptr ? bracket : text, ':');
    if (colon != nullptr) {
        uint16_t value = port;
        if (colon[1] != '\0' && !read_port(colon + 1, value)) return false;
        *colon = '\0';
        port = value;
    }
    host = text[0] != '\0' ? text : nullptr;
    return true;
}

// The copies of the two secrets (the -p and -e passwords or tokens): the argument text
// they came from is overwritten once copied, so that the process's command line, which
// other local users can read, does not show them for the whole run. A password command
// writes its secret here too.
char pop_secret[secret_size];
char esmtp_secret[secret_size];

// Copies text into secret and overwrites text. False, nothing changed, when it does not fit.
bool take_secret(char* text, char* secret, const char*& field) {
    size_t length = std::strlen(text);
    if (length >= secret_size) return false;
    std::memcpy(secret, text, length + 1);
    std::memset(text, 0, length);
    field = secret;
    return true;
}

// Whether the stack file names a command for the phase's password. The stack starts
// after the check, so its file is read ahead once for this question.
bool previewed = false;
bool password_command_named(SecretFor phase) {
    if (!previewed) stack_config_preview();
    previewed = true;
    return stack_password_command(phase) != nullptr;
}

// The value of the pending option. False (nothing changed) for a value the option refuses.
bool apply_value(char letter, char* text) {
    switch (letter) {
        case 'r':
            return apply_server(text, options.pop_host, options.pop_port);
        case 's':
            return apply_server(text, options.smtp_host, options.smtp_port);
        case 'p': {
            char* colon = std::strchr(text, ':');
            // A user alone: the password comes from POP3_PASSWORD_COMMAND.
            if (colon == nullptr && password_command_named(SecretFor::Pop3)) {
                options.pop_user = text;
                options.pop_password = nullptr;
                return true;
            }
            if (colon == nullptr || !take_secret(colon + 1, pop_secret, options.pop_password)) {
                return false;
            }
            *colon = '\0';
            options.pop_user = text;
            return true;
        }
        case 'e': {
            char* colon = std::strchr(text, ':');
            // A user without a password only makes sense when any mechanism (or none) may
            // be tried, or SMTP_PASSWORD_COMMAND gives it; a single named mechanism needs
            // the password.
            if (colon == nullptr && options.auth_choice != AuthChoice::AnyAuth &&
                !password_command_named(SecretFor::Smtp)) {
                return false;
            }
            if (colon == nullptr) {
                options.esmtp_password = nullptr;
            } else {
                if (!take_secret(colon + 1, esmtp_secret, options.esmtp_password)) return false;
                *colon = '\0';
            }
            options.esmtp_user = text;
            return true;
        }
        case 'm':
            options.mail_path = text;
            return true;
        case 'q':
            options.queue_mask = text;
            return true;
        case 'x':
            copy_prefix(options.msg_ext, sizeof options.msg_ext, text);
            return true;
        case 'd':
            copy_prefix(options.domain, sizeof options.domain, text);
            return true;
        case 'f':
            options.from_address = text[0] != ':' ? text : nullptr;
            return true;
        case 'l':
            options.log_path = text[0] != ':' ? text : nullptr;
            return true;
        case 'v':
            options.verbosity = read_decimal(text);
            return true;
    }
    return false;
}

struct ValueOption {
    char letter;
    const char* sub_letters;
};
constexpr ValueOption value_options[] = {
    {'r', ""},    {'s', ""}, {'m', "u"}, {'x', ""}, {'p', "a"}, {'q', "upe"},
    {'e', "plc"}, {'d', ""}, {'f', "s"}, {'l', ""}, {'v', ""},
};

// -o and -u: each use replaces the whole effect of an earlier one.
bool parse_flag_option(const char* text) {
    bool is_o = text[1] == 'o';
    if (is_o) {
        set_flag(flag_keep_bcc, false);
        set_flag(flag_add_date, false);
    } else {
        set_flag(flag_leave_on_server, false);
    }
    for (const char* c = text + 2; *c != '\0'; ++c) {
        if (is_o && *c == 'b') {
            set_flag(flag_keep_bcc, true);
        } else if (is_o && *c == 'd') {
            set_flag(flag_add_date, true);
        } else if (!is_o && *c == 'l') {
            set_flag(flag_leave_on_server, true);
        } else {
            return false;
        }
    }
    return true;
}

bool parse_option(const char* text) {
    if (text[0] != '-') return false;
    char letter = text[1];
    if (letter == 'o' || letter == 'u') return parse_flag_option(text);
    const ValueOption* value_option = nullptr;
    for (const ValueOption& o : value_options) {
        if (o.letter == letter) value_option = &o;
    }
    if (value_option == nullptr) return false;
    char sub = text[2];
    if (sub != '\0' &&
        (std::strchr(value_option->sub_letters, sub) == nullptr || text[3] != '\0')) {
        return false;
    }
    scan_state.pending_option = letter;
    switch (letter) {
        case 'r':
            // The phase named first runs first: -r counts as first while no SMTP server
            // is set.
            if (options.smtp_host == nullptr) set_flag(flag_receive_first, true);
            break;
        case 'm':
            set_flag(flag_uupc_mailbox, sub == 'u');
            break;
        case 'p':
            set_flag(flag_use_apop, sub == 'a');
            break;
        case 'q':
            set_queue_type(sub == 'u'   ? QueueType::Uupc
                           : sub == 'p' ? QueueType::PegasusQueue
                           : sub == 'e' ? QueueType::FreeEmacsQueue
                                        : QueueType::Plain);
            break;
        case 'e':
            options.auth_choice = sub == 'p'   ? AuthChoice::Plain
                                  : sub == 'l' ? AuthChoice::Login
                                  : sub == 'c' ? AuthChoice::CramMd5
                                               : AuthChoice::AnyAuth;
            break;
        case 'f':
            set_flag(flag_save_x_sender, sub == 's');
            break;
    }
    return true;
}

// Reads an argument file's text (CR dropped, ended at Ctrl-Z) into the area. False when
// it cannot be opened or read, or when its text does not fit in what is left: a cut-off
// argument (say -ul without its l) would change what the run does.
bool load_argument_file(const char* name, int& start, int& count) {
    if (!file_open(argument_file, name, FileMode::ReadText)) return false;
    int room = area_fill < argument_area_size ? argument_area_size - area_fill : 0;
    int n = 0;
    int c = 0;
    while (n < room && (c = file_getc(argument_file)) >= 0) {
        argument_area[area_end + n++] = static_cast<char>(c);
    }
    bool too_long = n == room && file_getc(argument_file) >= 0;
    bool failed = argument_file.failed;
    file_close(argument_file);
    // The file's buffer still holds its text, passwords and all.
    std::memset(argument_file.buffer, 0, sizeof argument_file.buffer);
    if (too_long || failed) return false;
    start = area_end;
    count = n;
    area_fill += n;
    area_end += n;
    // A separator at the end becomes the last token's terminator; otherwise it takes a
    // byte of its own.
    if (n > 0 && !is_separator(argument_area[area_end - 1])) argument_area[area_end++] = '\0';
    return true;
}

// Hands each token of the area's range to parse_argument. False at the first invalid one.
bool parse_tokens(int start, int count) {
    int i = start;
    int end = start + count;
    while (i < end) {
        while (i < end && is_separator(argument_area[i]))
            argument_area[i++] = '\0';
        if (i == end) break;
        char* token = argument_area + i;
        while (i < end && !is_separator(argument_area[i]))
            ++i;
        if (i < end) argument_area[i++] = '\0';
        if (!parse_argument(token)) return false;
    }
    return true;
}

// Appends text to the buffer, at most status_line_size - 1 characters in all: more
// could not be shown in one status line.
void append_text(char* buffer, int& length, const char* text) {
    while (*text != '\0' && length < status_line_size - 1)
        buffer[length++] = *text++;
    buffer[length] = '\0';
}

}  // namespace

QueueType queue_type() {
    size_t code = (options.flags & queue_type_mask) >> queue_type_shift;
    return code < std::size(queue_type_codes) ? queue_type_codes[code] : QueueType::Plain;
}

void set_queue_type(QueueType type) {
    uint16_t code = 0;
    while (queue_type_codes[code] != type)
        ++code;
    options.flags =
        (options.flags & ~queue_type_mask) | static_cast<uint16_t>(code << queue_type_shift);
}

bool parse_argument(char* text) {
    if (scan_state.pending_option != 0) {
        if (!apply_value(scan_state.pending_option, text)) return false;
        scan_state.pending_option = 0;
        return true;
    }
    return parse_option(text);
}

void scan_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        bool valid = false;
        // A -p or -e value that is refused is shown masked in the argument error.
        scan_state.error_is_secret = argument[0] != '+' && (scan_state.pending_option == 'p' ||
                                                            scan_state.pending_option == 'e');
        if (argument[0] == '+') {
            int start = 0;
            int count = 0;
            if (!load_argument_file(argument + 1, start, count)) {
                post_status(StatusKind::FileError, argument + 1);
                end_run(exit_file);
            }
            valid = parse_tokens(start, count);
        } else {
            valid = parse_argument(argument);
        }
        if (!valid) {
            scan_state.error_position = i;
            return;
        }
    }
}

void check_options(int argc, char** argv) {
    bool pop_incomplete = options.pop_host != nullptr &&
                          (options.mail_path == nullptr || options.pop_user == nullptr);
    bool smtp_incomplete = options.smtp_host != nullptr && options.queue_mask == nullptr;
    int position = scan_state.error_position;
    if (position < 0 && scan_state.pending_option == 0 && !pop_incomplete && !smtp_incomplete) {
        return;
    }
    if (options.verbosity >= 2) print_usage();
    char error_text[status_line_size];
    int length = 0;
    error_text[0] = '\0';
    if (position >= 1 && position < argc) {
        if (position > 1) {
            append_text(error_text, length, argv[position - 1]);
            append_text(error_text, length, " ");
        }
        append_text(error_text, length, scan_state.error_is_secret ? "****" : argv[position]);
    } else if (scan_state.pending_option != 0 && argc > 1) {
        append_text(error_text, length, argv[argc - 1]);
    } else {
        append_text(error_text, length, "required");
    }
    post_status(StatusKind::ArgumentError, error_text);
    end_run(exit_arguments);
}

InfoRequest info_request(int argc, char** argv) {
    if (argc != 2) return InfoRequest::None;
    if (std::strcmp(argv[1], "--help") == 0) return InfoRequest::Help;
    if (std::strcmp(argv[1], "--version") == 0) return InfoRequest::Version;
    return InfoRequest::None;
}

char* secret_copy(SecretFor phase) {
    return phase == SecretFor::Pop3 ? pop_secret : esmtp_secret;
}

void forget_secret(const char* secret) {
    if (secret == pop_secret) std::memset(pop_secret, 0, secret_size);
    if (secret == esmtp_secret) std::memset(esmtp_secret, 0, secret_size);
    // The login line went through the C library and the stack, whose frames are gone
    // but not overwritten.
    host_wipe_stack();
}

void reset_options() {
    forget_secret(pop_secret);
    forget_secret(esmtp_secret);
    options = RunOptions{};
    scan_state = ScanState{};
    previewed = false;
    area_fill = 0;
    area_end = 0;
}

}  // namespace vk
