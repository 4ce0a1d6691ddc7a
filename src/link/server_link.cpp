// The server connection: opening, command lines and reply judging.
#include "link/server_link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/server_extensions.h"

namespace vk {

char reply_buffer[line_buffer_size];
char command_buffer[line_buffer_size];
ServerLink server_link;

namespace {

// More lines than any real server sends in one reply (the longest, an EHLO reply, has a
// few dozen): a peer that goes on for ever is a broken link, not a reply.
constexpr int max_reply_lines = 300;

// The masked log copy of a command; the command buffer itself must go out unchanged.
char masked_copy[line_buffer_size];

// Commands sent ahead whose turn has not come yet, oldest first, each with its text: the
// phase sends ahead exactly the lines it will send in turn, and a turn is matched to
// the letter (a line with a secret by its literal part: the secret is not kept).
// The lines lie one after the other in ahead_text, a ring in which a line that does not
// fit before its end starts again at 0: a window of hundreds of short lines (LIST, RETR)
// costs a few KiB.
struct AheadCommand {
    int text;    // where its line starts in ahead_text
    int length;  // of the line kept, without its terminator
    AheadReply kind;
    bool secret;  // the line carried a secret: only its literal part is kept
};
// Room for 16 lines of the longest length, or a window of 256 messages' LIST and RETR
// with 9-digit numbers (about 6 KiB) and more: a long session touches all of it.
constexpr int ahead_text_size = 16 * 1024;
char ahead_text[ahead_text_size];
AheadCommand ahead[max_ahead];
int ahead_first = 0;
int ahead_count = 0;
// The link failed while replies of commands sent ahead were dropped; the next
// await_reply reports it instead of waiting.
bool drain_failed = false;

// Set by await_greeting: the first input of a connection is read, so that silence and a
// TLS record can be named. input_seen: a byte of it arrived.
bool awaiting_greeting = false;
bool input_seen = false;
uint16_t open_port = 0;  // the port of the last open_server, for the texts that name it

void notify(LinkNotice notice, const char* text) {
    if (server_link.notice != nullptr) server_link.notice(notice, text);
}

StackConnection& link_connection() {
    if (server_link.connection == nullptr) server_link.connection = &stack_connection();
    return *server_link.connection;
}

// A TLS record header: an alert (21) or a handshake (22), then major version 3. No mail
// server's greeting begins with those control characters.
bool looks_like_tls(const char* bytes, int held) {
    return (bytes[0] == 0x15 || bytes[0] == 0x16) && (held < 2 || bytes[1] == 0x03);
}

// Whether line begins with the word keyword (upper case), in either case.
bool first_word_is(const char* line, const char* keyword) {
    int i = 0;
    for (; keyword[i] != '\0'; ++i) {
        char c = line[i];
        if ((c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) != keyword[i]) return false;
    }
    return line[i] == '\0' || line[i] == ' ';
}

// Reads the next non-empty reply line whole, up to its line end, into the reply buffer:
// its first 1023 characters are kept (without CR LF), the rest of a longer line is read
// and dropped, so that its tail is never taken for the next reply. A line that the
// closing connection leaves without its line end is no reply: its bytes are dropped and
// the next wait finds the connection gone. Returns the length kept, or 0 when a wait
// failed (link_status set).
int take_reply_line(StackConnection& c, int64_t deadline) {
    int kept = 0;      // characters of the line in the reply buffer
    bool cut = false;  // the line had more characters than the buffer holds
    for (;;) {
        if (stack_wait_input_until(c, deadline, server_link.link_status) != 0) return 0;
        const char* bytes = nullptr;
        int held = stack_peek(c, bytes);
        if (held > 0 && awaiting_greeting && !input_seen && looks_like_tls(bytes, held)) {
            char text[80];
            std::snprintf(text, sizeof text, "TLS: port %u speaks TLS; add it to TLS_IMPLICIT",
                          open_port);
            stack_fail(c, text);
            server_link.link_status = -1;
            return 0;
        }
        if (held > 0) input_seen = true;
        const char* lf =
            static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(held)));
        int text = lf != nullptr ? static_cast<int>(lf - bytes) : held;
        int copy = std::min(text, line_buffer_size - 1 - kept);
        std::memcpy(reply_buffer + kept, bytes, static_cast<size_t>(copy));
        kept += copy;
        if (copy < text) cut = true;
        stack_consume(c, lf != nullptr ? text + 1 : held);
        if (lf == nullptr) continue;  // a long line, or the rest of a closing connection
        // The CR of CR LF is dropped only when it is the line's own last character.
        if (!cut && kept > 0 && reply_buffer[kept - 1] == '\r') --kept;
        reply_buffer[kept] = '\0';
        if (kept > 0) return kept;
        cut = false;  // an empty line is skipped without being judged
    }
}

void forget_ahead() {
    ahead_first = ahead_count = 0;
    drain_failed = false;
}

// Ends a reply that cannot be judged: the connection is aborted with text.
void break_link(StackConnection& c, const char* text) {
    stack_fail(c, text);
    server_link.link_status = -1;
}

// Reads the lines of one reply up to its final line, within deadline. Returns the final
// line's length, or 0 when the link failed (link_status set). Each line goes to judge.
template <typename Judge>
int take_reply(StackConnection& c, int64_t deadline, Judge judge) {
    for (int lines = 0;; ++lines) {
        if (lines == max_reply_lines) {
            break_link(c, "Reply too long");
            return 0;
        }
        int length = take_reply_line(c, deadline);
        if (length == 0) return 0;
        judge();
        // A line of three characters or fewer is always final.
        if (length < 4 || reply_buffer[3] != '-') return length;
    }
}

int64_t deadline_after(int delay) {
    return delay > 0 ? stack_clock_ms() + delay * 1000LL : -1;
}

// Reads and drops the replies of every command sent ahead (each given as Dialogue), and
// the text after an accepted RETR; false when the link failed meanwhile.
bool drain_ahead(StackConnection& c) {
    while (ahead_count > 0) {
        AheadReply kind = ahead[ahead_first].kind;
        ahead_first = (ahead_first + 1) % max_ahead;
        --ahead_count;
        int delay = stack_socket_delay();
        if (take_reply(c, deadline_after(delay),
                       [] { notify(LinkNotice::Dialogue, reply_buffer); }) == 0) {
            break;
        }
        if (kind == AheadReply::ClientText && (reply_buffer[0] == '3' || reply_buffer[0] == '2')) {
            // The server now takes every line as text: only a reset ends it undelivered.
            break_link(c, "DATA accepted after a refusal");
            break;
        }
        if (kind == AheadReply::ServerText && reply_buffer[0] == '+') {
            int length;
            do {
                length = take_reply_line(c, deadline_after(delay));
            } while (length != 0 && !(length == 1 && reply_buffer[0] == '.'));
            if (length == 0) break;
        }
    }
    if (ahead_count == 0 && server_link.link_status == 0) return true;
    forget_ahead();
    drain_failed = true;
    return false;
}

// Formats into the command buffer; false (reported) when the line does not fit.
bool format_line(const char* format, va_list arguments) {
    int length = std::vsnprintf(command_buffer, sizeof command_buffer, format, arguments);
    if (length >= 0 && length < line_buffer_size) return true;
    // Cut, the line would be another command; nothing of a secret stays behind.
    std::memset(command_buffer, 0, sizeof command_buffer);
    notify(LinkNotice::ServerError, "Command line too long");
    return false;
}

bool await_judged(ReplyStart accept, int delay, bool quiet);

// Whether text is the oldest line sent ahead (secret: one that carried a secret after
// text); it is then taken off the queue.
bool take_ahead_turn(const char* text, bool secret) {
    if (ahead_count == 0) return false;
    const AheadCommand& a = ahead[ahead_first];
    if (a.secret != secret || std::strcmp(ahead_text + a.text, text) != 0) return false;
    ahead_first = (ahead_first + 1) % max_ahead;
    --ahead_count;
    return true;
}

// Where a line of size bytes (its terminator counted) can go in ahead_text, or -1.
int ahead_room(int size) {
    if (ahead_count == 0) return 0;
    int head = ahead[ahead_first].text;
    const AheadCommand& last = ahead[(ahead_first + ahead_count - 1) % max_ahead];
    int tail = last.text + last.length + 1;
    if (tail > head) {  // the lines held lie in one piece: room after them, or before
        if (ahead_text_size - tail >= size) return tail;
        return head >= size ? 0 : -1;
    }
    return head - tail >= size ? tail : -1;
}

// Gives text as Dialogue: whole, or with shown >= 0 its first shown characters and "****".
void give_command(const char* text, int shown) {
    if (shown < 0) {
        notify(LinkNotice::Dialogue, text);
    } else if (server_link.notice != nullptr) {
        int length = static_cast<int>(std::strlen(text));
        int kept = shown < length ? shown : length;
        constexpr int mask_length = 4;
        if (kept > line_buffer_size - 1 - mask_length) kept = line_buffer_size - 1 - mask_length;
        std::memcpy(masked_copy, text, static_cast<size_t>(kept));
        std::memcpy(masked_copy + kept, "****", mask_length + 1);
        notify(LinkNotice::Dialogue, masked_copy);
    }
}

// Queues the command buffer's line to go out ahead of its turn, keeping its first kept
// characters (all of it unless secret) to match the turn. False when it cannot go.
bool queue_ahead(AheadReply kind, int kept, bool secret) {
    StackConnection& c = link_connection();
    if (ahead_count == max_ahead || server_link.link_status != 0 || drain_failed) return false;
    int at = ahead_room(kept + 1);
    if (at < 0) return false;
    std::memcpy(ahead_text + at, command_buffer, static_cast<size_t>(kept));
    ahead_text[at + kept] = '\0';
    ahead[(ahead_first + ahead_count) % max_ahead] = AheadCommand{at, kept, kind, secret};
    give_command(command_buffer, secret ? kept : -1);
    if (!stack_queue_line(c, command_buffer)) return false;
    ++ahead_count;
    return true;
}

// Gives text as Dialogue (with shown >= 0: its first shown characters and "****") and
// sends it with CR LF, after the replies of the commands still ahead.
bool send_line(const char* text, int shown) {
    StackConnection& c = link_connection();
    if (ahead_count > 0 && !drain_ahead(c)) return false;
    give_command(text, shown);
    return stack_write_line(c, text);
}

// How a formatted command goes out: now; in its turn, when it may have gone ahead; or
// now as a probe, whose refused reply is no error.
enum class Turn : uint8_t { Now, MaybeAhead, Probe };

// The body of link_command, link_command_maybe_ahead and link_probe.
bool command_in_turn(ReplyStart accept, Turn turn, const char* format, va_list arguments) {
    if (!format_line(format, arguments)) return false;
    if (turn != Turn::MaybeAhead || !take_ahead_turn(command_buffer, false)) {
        send_line(command_buffer, -1);
    }
    return await_judged(accept, stack_socket_delay(), turn == Turn::Probe);
}

}  // namespace

bool open_server(const char* host, uint16_t port, const char* user) {
    forget_ahead();
    open_port = port;
    if (user == nullptr) user = "";
    // A host or user name too long for one line is cut: the text is only shown.
    char opening[line_buffer_size];
    std::snprintf(opening, sizeof opening, "%s:%d  %s", host, port, user);
    notify(LinkNotice::Opening, opening);

    if (stack_resolve(host) == 0) {
        notify(LinkNotice::ServerNotFound, host);
        return false;
    }
    StackConnection& c = link_connection();
    if (!stack_open(c, port, host)) {
        notify(LinkNotice::PortNotOpened, "");
        return false;
    }
    int opened = stack_wait_open(c, stack_socket_delay(), server_link.link_status);
    give_tls_summary();
    if (opened != 0) {
        report_link_error();
        return false;
    }
    return true;
}

bool link_command(ReplyStart accept, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool accepted = command_in_turn(accept, Turn::Now, format, arguments);
    va_end(arguments);
    return accepted;
}

bool link_command_maybe_ahead(ReplyStart accept, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool accepted = command_in_turn(accept, Turn::MaybeAhead, format, arguments);
    va_end(arguments);
    return accepted;
}

bool link_secret(ReplyStart accept, const char* prefix, const char* secret) {
    int length = std::snprintf(command_buffer, sizeof command_buffer, "%s%s", prefix, secret);
    if (length < 0 || length >= line_buffer_size) {
        std::memset(command_buffer, 0, sizeof command_buffer);
        notify(LinkNotice::ServerError, "Command line too long");
        return false;
    }
    send_line(command_buffer, static_cast<int>(std::strlen(prefix)));
    std::memset(command_buffer, 0, sizeof command_buffer);
    return await_reply(accept);
}

bool link_command_ahead(AheadReply kind, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // A line that does not fit is not sent ahead; its turn reports it.
    int length = std::vsnprintf(command_buffer, sizeof command_buffer, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= line_buffer_size) return false;
    return queue_ahead(kind, length, false);
}

bool link_secret_ahead(const char* prefix, const char* secret) {
    int length = std::snprintf(command_buffer, sizeof command_buffer, "%s%s", prefix, secret);
    bool queued = length >= 0 && length < line_buffer_size &&
                  queue_ahead(AheadReply::Reply, static_cast<int>(std::strlen(prefix)), true);
    std::memset(command_buffer, 0, sizeof command_buffer);
    return queued;
}

bool link_secret_maybe_ahead(ReplyStart accept, const char* prefix, const char* secret) {
    if (take_ahead_turn(prefix, true)) return await_reply(accept);
    return link_secret(accept, prefix, secret);
}

bool send_text(const char* text) {
    return send_line(text, -1);
}

bool send_secret_text(const char* text, int shown) {
    return send_line(text, shown);
}

int commands_ahead() {
    return ahead_count;
}

const char* next_command_ahead() {
    return ahead_count > 0 ? ahead_text + ahead[ahead_first].text : nullptr;
}

bool await_reply(ReplyStart accept) {
    return await_reply_within(accept, stack_socket_delay());
}

namespace {

// await_reply_within; with quiet, a refused line is given as Dialogue, not ServerError.
bool await_judged(ReplyStart accept, int delay, bool quiet) {
    if (drain_failed) {
        drain_failed = false;
        report_link_error();
        return false;
    }
    StackConnection& c = link_connection();
    // The reply as a whole is bounded from the command on, not each line by itself.
    bool accepted = false;
    auto judge = [&] {
        accepted = reply_buffer[0] == accept.first || reply_buffer[0] == accept.other;
        if (accepted && server_link.noting_extensions) ehlo_take_line(reply_buffer);
        notify(accepted || quiet ? LinkNotice::Dialogue : LinkNotice::ServerError, reply_buffer);
    };
    if (take_reply(c, deadline_after(delay), judge) == 0) {
        report_link_error();
        return false;
    }
    return accepted;
}

}  // namespace

bool await_reply_within(ReplyStart accept, int delay) {
    return await_judged(accept, delay, false);
}

bool await_greeting(ReplyStart accept) {
    awaiting_greeting = true;
    input_seen = false;
    bool accepted = await_reply(accept);
    awaiting_greeting = false;
    return accepted;
}

bool link_probe(ReplyStart accept, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool accepted = command_in_turn(accept, Turn::Probe, format, arguments);
    va_end(arguments);
    return accepted;
}

bool await_listing(const char* keyword, bool& listed) {
    StackConnection& c = link_connection();
    int64_t deadline = deadline_after(stack_socket_delay());
    listed = false;
    for (int lines = 0;; ++lines) {
        if (lines == max_reply_lines) {
            break_link(c, "Reply too long");
            report_link_error();
            return false;
        }
        if (take_reply_line(c, deadline) == 0) {
            report_link_error();
            return false;
        }
        notify(LinkNotice::Dialogue, reply_buffer);
        if (std::strcmp(reply_buffer, ".") == 0) return true;
        listed = listed || first_word_is(reply_buffer, keyword);
    }
}

bool secret_may_go(const char* what) {
    StackConnection& c = link_connection();
    if (stack_encrypted(c) || stack_peer_is_loopback(c) || stack_clear_text_login()) return true;
    if (what != nullptr) {
        char text[line_buffer_size];
        std::snprintf(text, sizeof text,
                      "%s not sent in clear text; use TLS (TLS_IMPLICIT, TLS_STARTTLS) or set "
                      "CLEAR_TEXT_LOGIN = on",
                      what);
        notify(LinkNotice::ServerError, text);
    }
    return false;
}

int await_text_line() {
    StackConnection& c = link_connection();
    int length = take_reply_line(c, deadline_after(stack_socket_delay()));
    if (length == 0) {
        report_link_error();
        return -1;
    }
    if (reply_buffer[0] != '.') return 1;
    if (length == 1) return 0;
    std::memmove(reply_buffer, reply_buffer + 1, static_cast<size_t>(length));
    return 1;
}

void close_server() {
    forget_ahead();
    StackConnection& c = link_connection();
    stack_close(c);
    stack_wait_closed(c, stack_socket_delay(), server_link.link_status);
}

void give_tls_summary() {
    const char* summary = stack_tls_summary(link_connection());
    if (summary != nullptr) notify(LinkNotice::TlsSummary, summary);
}

void report_link_error() {
    reply_buffer[0] = '\0';  // no reply came
    char error_text[line_buffer_size] = "";
    if (server_link.link_status < 0) {
        const char* text = stack_error_text(link_connection());
        if (text != nullptr) {
            // Silence where a greeting was due is what a TLS port shows to clear text.
            bool silent =
                awaiting_greeting && !input_seen && std::strcmp(text, "Connection timed out") == 0;
            // The stack's texts are short; a longer one is still cut to fit.
            std::snprintf(
                error_text, sizeof error_text, "%s%s", text,
                silent ? ": no greeting; if this is a TLS port, add it to TLS_IMPLICIT" : "");
        }
    }
    notify(LinkNotice::ConnectionError, error_text);
}

}  // namespace vk
