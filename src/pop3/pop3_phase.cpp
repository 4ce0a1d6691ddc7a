// The POP3 phase (RFC 1939): greeting, login (or an OAuth 2.0 token, RFC 5034), STAT, then each
// message fetched, stored and deleted, and QUIT.
#include "pop3/pop3_phase.h"

#include <cstdio>
#include <cstring>

#include "codec/md5.h"
#include "link/oauth2_login.h"
#include "link/server_link.h"
#include "link/tls_upgrade.h"
#include "platform/stack.h"
#include "pop3/delivery.h"
#include "pop3/mailbox.h"
#include "pop3/message_body.h"
#include "pop3/message_store.h"
#include "pop3/uid_list.h"
#include "pop3/uid_record.h"
#include "session/options.h"
#include "session/password_command.h"
#include "session/progress.h"
#include "session/session.h"
#include "session/status.h"

namespace vk {

PopPhase pop_phase;

namespace {

// A full window (LIST and RETR of each message) and the login's commands fit ahead.
static_assert(2 * pop_window + 5 <= max_ahead, "the link holds the POP3 window");

// How long a run waits for another run's lock when the stack sets no socket delay.
constexpr int default_lock_wait = 30;

// With a size limit no RETR may go out before its message's LIST reply told the size.
bool pipelined() {
    return stack_pipelining() == Pipelining::On && stack_max_message_size() == 0;
}

// The record of fetched messages is in use: UIDL follows STAT.
bool listing_wanted() {
    return uid_record_wanted() && uid_record.ready;
}

// Sends ahead STAT, and UIDL when the record is in use: the commands of the success path
// after a login.
void send_stat_ahead() {
    if (link_command_ahead(AheadReply::Reply, "STAT") && listing_wanted()) {
        link_command_ahead(AheadReply::ServerText, "UIDL");
    }
}

// Sends ahead LIST and RETR of the messages after ahead_number up to last (at most the
// count); they are the commands of the success path that come next.
void send_messages_ahead(int64_t last) {
    if (last > pop_phase.message_count) last = pop_phase.message_count;
    while (pop_phase.ahead_number < last) {
        long long m = pop_phase.ahead_number + 1;
        if (uid_known(m)) {
            pop_phase.ahead_number = m;  // not fetched again
            continue;
        }
        if (!link_command_ahead(AheadReply::Reply, "LIST %lld", m)) return;
        // A RETR that finds no room ahead goes in its turn; its LIST is not sent twice.
        pop_phase.ahead_number = m;
        if (!link_command_ahead(AheadReply::ServerText, "RETR %lld", m)) return;
    }
}

// How many messages the window holds: pop_window, fewer when the mean size of those to
// fetch would pass pop_window_bytes.
int64_t window_messages() {
    int64_t count = pop_phase.window_count;
    int64_t mean = count > 0 ? pop_phase.window_bytes / count : 0;
    int64_t by_bytes = mean > 0 ? pop_window_bytes / mean : pop_window;
    return by_bytes < 1 ? 1 : by_bytes > pop_window ? pop_window : by_bytes;
}

// A "+" line other than "+OK" is a SASL challenge (RFC 5034 4).
bool is_challenge(const char* line) {
    return line[0] == '+' && std::strncmp(line, "+OK", 3) != 0;
}

// AUTH XOAUTH2 or OAUTHBEARER with the token (RFC 5034, RFC 7628); true when the server
// accepts it. The response goes with the AUTH line when the line stays within POP3's
// 255 octets (RFC 2449), else after the server's empty challenge. A challenge after the
// response is the error challenge: its status is shown, and the answer the mechanism
// prescribes draws the final refusal.
bool oauth2_login(OAuth2Mechanism mechanism) {
    constexpr size_t pop3_line_limit = 255 - 2;  // octets before CR LF
    const char* name = oauth2_name(mechanism);
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "AUTH %s ", name);
    int shown = oauth2_format(prefix, mechanism, options.pop_user, options.pop_password,
                              options.pop_host, options.pop_port);
    if (shown < 0) {
        post_status(StatusKind::ServerError, "OAuth token too long");
        return false;
    }
    if (std::strlen(sasl_line) <= pop3_line_limit) {
        send_secret_text(sasl_line, shown);
    } else {
        if (!link_command(pop_positive, "AUTH %s", name) || !is_challenge(reply_buffer)) {
            oauth2_wipe();
            return false;
        }
        send_secret_text(sasl_line + shown, 0);
    }
    oauth2_wipe();
    if (!await_reply(pop_positive)) return false;
    if (!is_challenge(reply_buffer)) return true;
    oauth2_post_error_challenge(2);
    send_text(oauth2_error_response(mechanism));
    return await_reply(pop_positive) && !is_challenge(reply_buffer);
}

void post_count(int64_t count, int64_t size) {
    char text[64];
    std::snprintf(text, sizeof text, "%lld (%lld bytes)", static_cast<long long>(count),
                  static_cast<long long>(size));
    post_status(StatusKind::ReceiveCount, text);
}

}  // namespace

SessionState pop_start() {
    if (options.pop_host == nullptr) {
        return SessionState::PopHandOver;
    }
    exit_status |= ExitPop;
    // Held before the server is asked anything: a second run that waited for it then
    // sees only what the first left on the server.
    int wait = stack_socket_delay() > 0 ? stack_socket_delay() : default_lock_wait;
    if (!lock_mail_directory(wait)) {
        return SessionState::PopHandOver;
    }
    // The password from its command, once the lock is held: a token is then fresh, and
    // nothing went to the server when the command fails.
    if (!take_password_from_command(SecretFor::Pop3)) {
        return SessionState::PopHandOver;
    }
    if (!open_server(options.pop_host, options.pop_port, options.pop_user)) {
        return SessionState::PopHandOver;
    }
    stack_set_line_mode(*server_link.connection);
    if (!await_greeting(pop_positive) || !upgrade_link(LinkProtocol::Pop3, "")) {
        return SessionState::PopHandOver;
    }
    // A token login replaces APOP as well as USER and PASS.
    return opt(flag_use_apop) && stack_oauth2_mechanism() == OAuth2Mechanism::Off
               ? SessionState::PopApop
               : SessionState::PopUserPass;
}

SessionState pop_apop() {
    const char* time_stamp = find_apop_time_stamp(reply_buffer);
    if (time_stamp == nullptr) {
        return SessionState::PopUserPass;
    }
    const char* digest = apop_digest(options.pop_password, time_stamp);
    forget_secret(options.pop_password);  // no USER and PASS follow an APOP
    if (digest == nullptr) {
        post_status(StatusKind::ServerError, "APOP time stamp too long");
        return SessionState::PopQuit;
    }
    // "APOP user " is the command's literal part; a user too long for it makes the line
    // too long as well.
    char prefix[line_buffer_size];
    std::snprintf(prefix, sizeof prefix, "APOP %s ", options.pop_user);
    if (pipelined() && link_secret_ahead(prefix, digest)) send_stat_ahead();
    bool accepted = link_secret_maybe_ahead(pop_positive, prefix, digest);
    return accepted ? SessionState::PopStat : SessionState::PopQuit;
}

SessionState pop_user_pass() {
    const OAuth2Mechanism oauth2 = stack_oauth2_mechanism();
    bool logged_in = false;
    // A secret that may not go counts as a refused login, with nothing of it sent.
    if (!secret_may_go(oauth2 != OAuth2Mechanism::Off ? "OAuth token" : "Password")) {
    } else if (oauth2 != OAuth2Mechanism::Off) {
        logged_in = oauth2_login(oauth2);
    } else {
        // Pipelined, USER, PASS and STAT (with UIDL) leave in one write; their replies are
        // still judged in turn, so a refusal ends the phase as in lock-step.
        if (pipelined() && link_command_ahead(AheadReply::Reply, "USER %s", options.pop_user) &&
            link_secret_ahead("PASS ", options.pop_password)) {
            send_stat_ahead();
        }
        if (link_command_maybe_ahead(pop_positive, "USER %s", options.pop_user)) {
            logged_in = link_secret_maybe_ahead(pop_positive, "PASS ", options.pop_password);
        }
    }
    // The reply came, so the line with the password or token is out: no copy of it stays.
    // A PASS that went ahead of a refused USER is pushed out first, then wiped.
    forget_secret(options.pop_password);
    if (commands_ahead() > 0) stack_flush(stack_connection());
    stack_wipe_sent(stack_connection());
    return logged_in ? SessionState::PopStat : SessionState::PopQuit;
}

SessionState pop_stat() {
    bool by_record = listing_wanted();
    // The listing follows STAT in the same write, unless both went with the login.
    if (pipelined() && by_record && commands_ahead() == 0) send_stat_ahead();
    if (!link_command_maybe_ahead(pop_positive, "STAT")) {
        return SessionState::PopQuit;
    }
    pop_phase.message_count = reply_number(reply_buffer, 1);
    pop_phase.maildrop_size = reply_number(reply_buffer, 2);
    pop_phase.window_count = pop_phase.message_count;
    pop_phase.window_bytes = pop_phase.maildrop_size;
    if (pop_phase.message_count < 0) {
        // The reply line is shown after the reason, cut when the two outgrow a line.
        constexpr char reason[] = "Bad message count: ";
        constexpr size_t reason_length = sizeof reason - 1;
        char text[line_buffer_size];
        size_t kept = std::strlen(reply_buffer);
        if (kept > sizeof text - 1 - reason_length) kept = sizeof text - 1 - reason_length;
        std::memcpy(text, reason, reason_length);
        std::memcpy(text + reason_length, reply_buffer, kept);
        text[reason_length + kept] = '\0';
        post_status(StatusKind::ServerError, text);
        return SessionState::PopQuit;
    }
    pop_phase.message_number = 0;
    pop_phase.ahead_number = 0;
    pop_phase.deleted_through = 0;
    if (pop_phase.message_count == 0 || !by_record) {
        post_count(pop_phase.message_count, pop_phase.maildrop_size);
    }
    if (pop_phase.message_count == 0 || !prepare_message_path()) {
        return SessionState::PopQuit;
    }
    return by_record ? SessionState::PopUidl : SessionState::PopList;
}

SessionState pop_uidl() {
    const char* why = nullptr;
    UidlResult result = UidlResult::Unusable;
    // A refusal is no error: the phase goes on as without the record.
    if (!link_command_maybe_ahead(ReplyStart{'+', '-'}, "UIDL")) return SessionState::PopQuit;
    if (reply_buffer[0] != '+') {
        why = " UIDL refused: every message is fetched";
    } else {
        result = take_uid_listing(pop_phase.message_count);
        if (result == UidlResult::LinkFailed) return SessionState::PopQuit;
        if (result == UidlResult::Duplicate)
            why = " UIDL lists an id twice: every message is fetched";
        if (result == UidlResult::Unusable)
            why = " UIDL listing not usable: every message is fetched";
        if (result == UidlResult::TooMany)
            why = " Too many messages for the record: every message is fetched";
        if (result == UidlResult::FileFailed) why = " Record not written: every message is fetched";
    }
    if (why != nullptr) {
        uid_list.known = 0;
        uid_list.count = 0;  // no message is known
        post_note(why, "");
        post_count(pop_phase.message_count, pop_phase.maildrop_size);
        return SessionState::PopList;
    }
    uid_record.active = true;
    int64_t fresh = pop_phase.message_count - uid_list.known;
    int64_t size = pop_phase.maildrop_size;
    if (uid_list.known > 0) size = 0;
    if (uid_list.known > 0 && fresh > 0) {
        if (!link_command(pop_positive, "LIST")) return SessionState::PopQuit;
        size = take_new_sizes();
        if (size < 0) return SessionState::PopQuit;
        // The known messages are passed over: many small ones would make the new ones
        // look small to the window.
        pop_phase.window_count = fresh;
        pop_phase.window_bytes = size;
    }
    post_count(fresh, size);
    char known[32];
    std::snprintf(known, sizeof known, "%lld", static_cast<long long>(uid_list.known));
    post_note(" Messages fetched before: ", known);
    return SessionState::PopNext;
}

SessionState pop_list() {
    format_message_name(pop_phase.message_number + 1);
    long long n = ++pop_phase.message_number;
    if (uid_record.active) uid_load_current(n);
    if (pipelined()) send_messages_ahead(opt(flag_leave_on_server) ? n + window_messages() - 1 : n);
    if (!link_command_maybe_ahead(pop_positive, "LIST %lld", n)) return SessionState::PopQuit;
    long long size = reply_number(reply_buffer, 2);
    pop_phase.listed_size = size;
    long long limit = stack_max_message_size();
    char count_text[128];
    if (limit > 0 && size > limit) {
        // Left on the server, and not counted as a failure: it comes once the limit allows.
        std::snprintf(count_text, sizeof count_text,
                      "%lld (%lld bytes): larger than MAX_MESSAGE_SIZE (%lld bytes)", n, size,
                      limit);
        post_status(StatusKind::Skipping, count_text);
        return SessionState::PopNext;
    }
    std::snprintf(count_text, sizeof count_text, "%lld (%lld bytes)%s", n, size,
                  opt(flag_leave_on_server) ? " (Leaving server copy)" : "");
    post_status(StatusKind::Transferring, count_text);
    progress_begin(size);
    return SessionState::PopRetrieve;
}

SessionState pop_retrieve() {
    long long n = pop_phase.message_number;
    bool stored = false;
    if (create_message_file()) {
        if (link_command_maybe_ahead(pop_positive, "RETR %lld", n) &&
            receive_message_body(pop_phase.listed_size)) {
            stored = delivering() || !opt(flag_uupc_mailbox) || append_mailbox_entry();
        }
    }
    stored = finish_message_file(stored);
    if (message_store.deferred) return SessionState::PopNext;  // it stays on the server
    return stored ? SessionState::PopDelete : SessionState::PopQuit;
}

SessionState pop_delete() {
    if (opt(flag_leave_on_server)) {
        return SessionState::PopNext;
    }
    long long n = pop_phase.message_number;
    // DELE of the message just stored, with LIST and RETR of the next in one write.
    if (pipelined() && link_command_ahead(AheadReply::Reply, "DELE %lld", n)) {
        send_messages_ahead(n + 1);
    }
    bool deleted = link_command_maybe_ahead(pop_positive, "DELE %lld", n);
    if (deleted) pop_phase.deleted_through = n;
    return deleted ? SessionState::PopNext : SessionState::PopQuit;
}

SessionState pop_next() {
    while (pop_phase.message_number < pop_phase.message_count) {
        int64_t n = pop_phase.message_number + 1;
        if (!uid_known(n)) return SessionState::PopList;
        // Stored by an earlier run: with -ul passed over, else deleted, since that run did
        // not get as far as QUIT.
        pop_phase.message_number = n;
        if (!opt(flag_leave_on_server)) return SessionState::PopDelete;
    }
    // A message that the delivery command deferred was not handled: the phase is not done.
    if (message_store.deferred_count == 0) exit_status &= ~ExitPop;
    return SessionState::PopQuit;
}

SessionState pop_quit() {
    // What was stored is put in place also when the connection is gone. The server
    // deletes on QUIT: what was stored must be on the disk before that.
    bool durable = sync_stored_messages();
    if (!durable) exit_status |= ExitPop;
    bool quit_accepted = false;
    if (server_link.link_status == 0 && durable) {
        // A refused QUIT deletes nothing: the messages come again, so the phase failed.
        quit_accepted = link_command(pop_positive, "QUIT");
        if (!quit_accepted) exit_status |= ExitPop;
    }
    close_server();
    uid_record_finish(durable, quit_accepted, pop_phase.deleted_through);
    return SessionState::PopHandOver;
}

SessionState pop_hand_over() {
    unlock_mail_directory();
    return opt(flag_receive_first) ? SessionState::SmtpCount : SessionState::End;
}

char* find_apop_time_stamp(char* greeting) {
    char* close = std::strrchr(greeting, '>');
    if (close == nullptr) return nullptr;
    close[1] = '\0';
    return std::strchr(greeting, '<');
}

int64_t reply_number(const char* line, int count) {
    const char* p = line;
    for (int i = 0; i < count; ++i) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return 0;
        ++p;
    }
    while (*p == ' ')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Saturates rather than wraps: a count past 2^63 is nonsense either way.
    constexpr int64_t limit = INT64_MAX / 10;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (value > limit || (value == limit && digit > INT64_MAX % 10)) {
            value = INT64_MAX;
        } else {
            value = value * 10 + digit;
        }
    }
    return negative ? -value : value;
}

}  // namespace vk
