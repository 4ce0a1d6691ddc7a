// The SMTP phase: one free function per state of the run, each returning the state that
// follows (authentication is in smtp_auth.cpp).
#include "smtp/smtp_phase.h"

#include <cstdio>
#include <cstring>

#include "codec/line_reader.h"
#include "link/server_extensions.h"
#include "link/server_link.h"
#include "link/tls_upgrade.h"
#include "platform/dir_search.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "session/options.h"
#include "session/password_command.h"
#include "session/progress.h"
#include "session/session.h"
#include "session/status.h"
#include "smtp/envelope.h"
#include "smtp/mail_parameters.h"
#include "smtp/queue_entry.h"
#include "smtp/send_ahead.h"
#include "smtp/transmit.h"

namespace vk {

SmtpPhase smtp_phase;

namespace {

DirEntry current_entry;  // the directory search's current queue file

// The queue's file system gives no locks, and the phase has said so.
bool no_locks_posted = false;

// The lock of the queue file sent last, deleted since: closing the last descriptor of a
// deleted file frees its blocks (a discard on some disks), so that is done while the
// server takes the next text instead of between a reply and the next command.
FileLock sent_lock;
bool entry_removed = false;  // the current entry's queue file is deleted: its lock is kept

void let_go_of_sent_file() {
    file_unlock(sent_lock);
}

// Writes the current entry's name at the name position; false when it does not fit.
bool set_entry_path() {
    return entry_path(current_entry, smtp_phase.queue_path);
}

// Removes the work files that a run killed while converting left in the queue
// directory. Each belongs to the queue file whose name it carries, and only a run that
// holds that file's lock uses it: a file that another run holds keeps its work file.
void remove_leftovers(const char* mask, int directory_length) {
    char owner[max_path];
    char path[max_path];
    if (dir_search_hidden(mask, conversion_suffix) <= 0) return;
    DirEntry entry;
    while (dir_search_next(entry)) {
        if (!conversion_owner(entry.name, owner, max_path)) continue;
        int n = std::snprintf(path, max_path, "%.*s%s", directory_length, mask, owner);
        if (n < 0 || n >= max_path) continue;
        FileLock lock;
        LockResult held = file_lock(lock, path);
        if (held == LockResult::Locked || held == LockResult::Gone) {
            std::snprintf(path, max_path, "%.*s%s", directory_length, mask, entry.name);
            if (file_remove(path)) post_note(" Removed leftover file: ", path);
        }
        file_unlock(lock);
    }
}

// Deletes a file of a sent message; true when it is gone (also when someone else
// removed it first).
bool remove_sent(const char* path) {
    return file_remove(path) || !file_exists(path);
}

// The file that an envelope error names: the FreeEmacs twin, else the queue file (the
// plain conversion's work file is the program's own).
const char* envelope_name() {
    return queue_type() == QueueType::FreeEmacsQueue ? smtp_phase.twin_path : smtp_phase.queue_path;
}

// Counts the current entry and posts Transferring with its size as found.
void post_transferring() {
    ++smtp_phase.message_number;
    smtp_phase.entry_size = current_entry.size;
    char count_text[64];
    std::snprintf(count_text, sizeof count_text, "%lld (%lld bytes)",
                  static_cast<long long>(smtp_phase.message_number),
                  static_cast<long long>(smtp_phase.entry_size));
    post_status(StatusKind::Transferring, count_text);
    progress_begin(smtp_phase.entry_size);
}

// A message that fails before any transaction began needs no RSET.
SessionState message_failed_before_mail(StatusKind kind, const char* text) {
    ++smtp_phase.failed_count;
    close_queue_file();
    post_status(kind, text);
    return SessionState::SmtpNext;
}

// A queue directory that is missing or cannot be read is a file error before anything
// is sent: an empty count there would let mail never go out without a word.
SessionState queue_unreadable(const char* mask, int directory_length) {
    char directory[max_path];
    std::snprintf(directory, sizeof directory, "%.*s", directory_length, mask);
    if (directory[0] == '\0') std::snprintf(directory, sizeof directory, ".");
    char line[max_path + 32];
    std::snprintf(line, sizeof line, "%s (%s)", directory,
                  file_exists(directory) ? "directory cannot be read" : "no such directory");
    exit_status |= ExitSmtp;
    post_status(StatusKind::FileError, line);
    return SessionState::SmtpHandOver;
}

// A file that cannot give its message.
SessionState message_failed_without_transaction(const char* path) {
    return message_failed_before_mail(StatusKind::FileError, path);
}

// Plain: the envelope in memory and the text sent from the queue file itself; a list too
// long for memory goes through the work file, as the whole conversion. A prepared entry
// has that done already. SmtpSender, or a failure with FileError: SmtpNext.
SessionState plain_envelope(bool prepared, bool in_memory) {
    const char* path = smtp_phase.queue_path;
    if (!conversion_name(path, smtp_phase.work_path, max_path)) {
        return message_failed_without_transaction(path);
    }
    EnvelopeRead read = EnvelopeRead::TooLarge;
    if (!prepared) {
        read = envelope_into_memory(path);
    } else if (in_memory) {
        bool open = file_at_hand || open_queue_file(path);
        file_at_hand = false;
        read = open ? EnvelopeRead::Ready : EnvelopeRead::Failed;
        envelope_refusal = nullptr;
    }
    if (read == EnvelopeRead::TooLarge &&
        (prepared || build_envelope(path, smtp_phase.work_path, smtp_phase.entry_lock))) {
        smtp_phase.converted = true;
        smtp_phase.envelope_path = smtp_phase.work_path;
        return SessionState::SmtpSender;
    }
    if (read == EnvelopeRead::Ready) {
        smtp_phase.in_memory = true;
        smtp_phase.envelope_path = path;
        return SessionState::SmtpSender;
    }
    if (envelope_refusal == nullptr) return message_failed_without_transaction(path);
    // The file is readable but cannot be sent as it is: the line says what it lacks.
    char line[max_path + 64];
    std::snprintf(line, sizeof line, "%s (%s)", path, envelope_refusal);
    return message_failed_without_transaction(line);
}

}  // namespace

SessionState smtp_count() {
    if (options.smtp_host == nullptr) {
        return SessionState::SmtpHandOver;
    }
    smtp_phase.queue_count = 0;
    smtp_phase.queue_bytes = 0;
    smtp_phase.message_number = 0;
    smtp_phase.failed_count = 0;
    release_next_entry();
    forget_queue_rights();
    break_set_cleanup(remove_work_files);
    no_locks_posted = false;
    const char* mask = options.queue_mask;
    int position = path_name_start(mask);
    remove_leftovers(mask, position);
    if (dir_search_start(mask) < 0) return queue_unreadable(mask, position);
    DirEntry entry;
    while (dir_search_next(entry)) {
        ++smtp_phase.queue_count;
        smtp_phase.queue_bytes += entry.size;
    }
    char count_text[64];
    std::snprintf(count_text, sizeof count_text, "%lld (%lld bytes)",
                  static_cast<long long>(smtp_phase.queue_count),
                  static_cast<long long>(smtp_phase.queue_bytes));
    post_status(StatusKind::SendCount, count_text);
    if (smtp_phase.queue_count == 0) {
        return SessionState::SmtpHandOver;
    }
    dir_search_rewind();
    dir_search_next(current_entry);
    // A directory part that leaves no room for a name makes every file fail with the
    // file error in SmtpEntry.
    if (position >= max_path - 1) {
        smtp_phase.queue_path[0] = '\0';
        smtp_phase.name_position = max_path - 1;
    } else {
        std::memcpy(smtp_phase.queue_path, mask, static_cast<size_t>(position));
        smtp_phase.queue_path[position] = '\0';
        smtp_phase.name_position = position;
    }
    return SessionState::SmtpConnect;
}

SessionState smtp_connect() {
    exit_status |= ExitSmtp;
    // Before the connection: a failing command leaves nothing sent.
    if (!take_password_from_command(SecretFor::Smtp)) {
        return SessionState::SmtpHandOver;
    }
    if (!open_server(options.smtp_host, options.smtp_port, options.esmtp_user)) {
        return SessionState::SmtpHandOver;
    }
    stack_set_line_mode(stack_connection());
    ehlo_clear();  // a HELO session lists no extension
    if (!await_greeting(smtp_completed) || !upgrade_link(LinkProtocol::Smtp, options.domain)) {
        return SessionState::SmtpHandOver;
    }
    return options.esmtp_user != nullptr ? SessionState::SmtpEhlo : SessionState::SmtpHelo;
}

SessionState smtp_ehlo() {
    // What the reply lists decides which AUTH mechanisms may be sent.
    ehlo_clear();
    server_link.noting_extensions = true;
    bool accepted = link_command(smtp_completed, "EHLO %s", options.domain);
    server_link.noting_extensions = false;
    if (accepted) {
        return options.esmtp_password != nullptr ? SessionState::SmtpAuth : SessionState::SmtpEntry;
    }
    if (options.esmtp_password != nullptr || server_link.link_status != 0) {
        return SessionState::SmtpQuit;
    }
    link_command(ReplyStart{'5', '2'}, "RSET");
    return SessionState::SmtpHelo;
}

SessionState smtp_helo() {
    bool accepted = link_command(smtp_completed, "HELO %s", options.domain);
    return accepted ? SessionState::SmtpEntry : SessionState::SmtpQuit;
}

SessionState smtp_entry() {
    // Prepared while the text before it was sent: locked, and a plain file converted.
    bool prepared = next_entry.prepared;
    bool prepared_in_memory = next_entry.in_memory;
    file_at_hand = next_holds_file;
    next_holds_file = false;
    survey_known = prepared && next_entry.surveyed;
    last_survey = next_entry.survey;
    next_entry.prepared = false;
    if (prepared) {
        smtp_phase.entry_lock = next_entry.lock;
        next_entry.lock = FileLock{};
    } else {
        group_ahead = false;
    }
    if (!set_entry_path()) {
        // The path does not fit: the entry's name alone says which file failed.
        post_transferring();
        ++smtp_phase.failed_count;
        post_status(StatusKind::FileError, current_entry.name);
        return SessionState::SmtpNext;
    }
    bool freeemacs = queue_type() == QueueType::FreeEmacsQueue;
    bool twin_fits = freeemacs && work_name(smtp_phase.queue_path, smtp_phase.twin_path, max_path);
    if (twin_fits && std::strcmp(smtp_phase.twin_path, smtp_phase.queue_path) == 0) {
        // An entry that is its own work name is the twin of a text, found by a mask that
        // finds both: it is sent with its text, never as a message of its own.
        return SessionState::SmtpNext;
    }
    if (!prepared) {
        // An entry that another run holds is sent by it; one that has gone since the
        // search was sent by another run, or taken away.
        LockResult held = file_lock(smtp_phase.entry_lock, smtp_phase.queue_path);
        if (held == LockResult::Busy || held == LockResult::Gone) return SessionState::SmtpNext;
        if (held == LockResult::Unsupported && !no_locks_posted) {
            no_locks_posted = true;
            char directory[max_path];
            std::snprintf(directory, sizeof directory, "%.*s", smtp_phase.name_position,
                          smtp_phase.queue_path);
            post_no_locks(directory[0] != '\0' ? directory : ".");
        }
    }
    post_transferring();
    smtp_phase.envelope_path = smtp_phase.queue_path;
    if (freeemacs) {
        if (!twin_fits) return message_failed_without_transaction(smtp_phase.queue_path);
        smtp_phase.envelope_path = smtp_phase.twin_path;
    }
    // What is sent must go from the queue once the server has it: a file this run cannot
    // delete would be sent again by every later run, so it is not sent at all. A prepared
    // entry was looked at so when it was prepared, under the lock it holds.
    if (!prepared && !queue_file_removable(smtp_phase.entry_lock, smtp_phase.queue_path)) {
        return message_failed_without_transaction(smtp_phase.queue_path);
    }
    if (!prepared && freeemacs && !twin_removable(smtp_phase.twin_path)) {
        return message_failed_without_transaction(smtp_phase.twin_path);
    }
    if (queue_type() == QueueType::Plain) return plain_envelope(prepared, prepared_in_memory);
    return SessionState::SmtpSender;
}

SessionState smtp_sender() {
    const char* parameters = nullptr;
    const char* refusal = nullptr;
    switch (read_mail_from(smtp_phase.envelope_path, smtp_phase.queue_path, smtp_phase.in_memory,
                           parameters, refusal)) {
        case MailFrom::FileBroken:
            return message_failed_without_transaction(envelope_name());
        case MailFrom::Refused:
            return message_failed_before_mail(StatusKind::ServerError, refusal);
        case MailFrom::Ready:
            break;
    }
    if (group_ahead) {
        group_ahead = false;
    } else if (send_pipelined()) {
        send_transaction_ahead(sender_address, parameters, smtp_phase.queue_path);
    }
    if (!link_command_maybe_ahead(smtp_completed, "MAIL FROM:<%s>%s", sender_address, parameters)) {
        return SessionState::SmtpQuit;
    }
    smtp_phase.recipient_count = 0;
    return SessionState::SmtpRecipient;
}

SessionState smtp_recipient() {
    char* address = nullptr;
    RecipientLine line = read_recipient(address);
    if (line == RecipientLine::EndOfFile) {
        close_queue_file();
        return SessionState::SmtpTextFile;
    }
    if (line == RecipientLine::End) return SessionState::SmtpTextFile;
    if (line == RecipientLine::Address) {
        address = clean_address(address);
        if (!address_fits("RCPT TO:<%s>", address)) {
            // An address that does not fit a command line fails its message as a broken
            // queue file; the transaction begun is reset in SmtpFailed.
            post_status(StatusKind::FileError, envelope_name());
            smtp_phase.recipient_count = 0;
            return SessionState::SmtpTextFile;
        }
        if (!link_command_maybe_ahead(smtp_completed, "RCPT TO:<%s>", address)) {
            smtp_phase.recipient_count = 0;
            return SessionState::SmtpTextFile;
        }
    }
    ++smtp_phase.recipient_count;
    return SessionState::SmtpRecipient;
}

SessionState smtp_text_file() {
    if (queue_type() == QueueType::FreeEmacsQueue) {
        close_queue_file();
        open_queue_file(smtp_phase.queue_path);
    }
    // A plain file read since for its parameters is put back at its text.
    if (!file_is_open(queue_file) ||
        (smtp_phase.in_memory && !file_seek(queue_file, memory_envelope.text_start))) {
        post_status(StatusKind::FileError, smtp_phase.queue_path);
        return SessionState::SmtpFailed;
    }
    return smtp_phase.recipient_count == 0 ? SessionState::SmtpFailed : SessionState::SmtpText;
}

SessionState smtp_text() {
    if (!link_command_maybe_ahead(smtp_positive, "DATA") || !transmit_message()) {
        return SessionState::SmtpFailed;
    }
    if (send_pipelined()) {
        let_go_of_sent_file();
        prepare_next_entry(true);  // its commands leave with the end of this text
    } else {
        // The text goes out first; the file work is done while the server takes it,
        // instead of between its reply and the next command.
        stack_push(stack_connection());
        let_go_of_sent_file();
        prepare_next_entry(false);
    }
    // A server may take its time to accept a whole message (RFC 5321 4.5.3.2.6: at
    // least ten minutes), longer when the socket delay is longer, none when it is 0.
    int delay = stack_socket_delay();
    if (delay != 0 && delay < 600) delay = 600;
    if (!await_reply_within(smtp_completed, delay)) {
        return SessionState::SmtpFailed;
    }
    close_queue_file();
    // The lock is still held: no other run takes the files before they are gone.
    if (remove_sent(smtp_phase.queue_path)) {
        entry_removed = true;
    } else {
        forget_queue_rights();
        ++smtp_phase.failed_count;
        post_status(StatusKind::FileError, smtp_phase.queue_path);
    }
    if (smtp_phase.converted) {
        file_remove(smtp_phase.work_path);
        smtp_phase.converted = false;
    }
    smtp_phase.in_memory = false;
    // The twin goes even when the text stayed: without it the text is never sent again.
    if (queue_type() == QueueType::FreeEmacsQueue && !remove_sent(smtp_phase.twin_path)) {
        forget_queue_rights();
        ++smtp_phase.failed_count;
        post_status(StatusKind::FileError, smtp_phase.twin_path);
    }
    return SessionState::SmtpNext;
}

void end_queue_entry() {
    close_queue_file();
    if (smtp_phase.converted) {
        // The message failed: its rewritten form takes the queue file's place, complete
        // on disk before the rename. Without it the queue file stays as it was.
        if (!file_replace_durably(smtp_phase.work_path, smtp_phase.queue_path)) {
            file_remove(smtp_phase.work_path);
        }
        smtp_phase.converted = false;
    }
    if (smtp_phase.in_memory) {
        // The same for a text that was sent from the queue file: its rewritten form is
        // made now, only for a message that failed.
        if (!build_envelope(smtp_phase.queue_path, smtp_phase.work_path, smtp_phase.entry_lock) ||
            !file_replace_durably(smtp_phase.work_path, smtp_phase.queue_path)) {
            file_remove(smtp_phase.work_path);
        }
        smtp_phase.in_memory = false;
    }
    if (entry_removed) {
        let_go_of_sent_file();
        sent_lock = smtp_phase.entry_lock;
        smtp_phase.entry_lock = FileLock{};
        entry_removed = false;
    }
    file_unlock(smtp_phase.entry_lock);
}

SessionState smtp_next() {
    end_queue_entry();
    take_next_entry();
    next_entry.taken = false;
    if (next_entry.found) {
        current_entry = next_entry.entry;
        return SessionState::SmtpEntry;
    }
    if (smtp_phase.failed_count == 0) exit_status &= ~ExitSmtp;
    return SessionState::SmtpQuit;
}

SessionState smtp_failed() {
    close_queue_file();
    if (server_link.link_status != 0) {
        return SessionState::SmtpQuit;
    }
    ++smtp_phase.failed_count;
    // A refused text ends its transaction (RFC 5321 4.1.1.4); when the next message's
    // commands are already out, an RSET would end that one too.
    if (next_entry.prepared && commands_ahead() > 0) return SessionState::SmtpNext;
    return link_command(smtp_completed, "RSET") ? SessionState::SmtpNext : SessionState::SmtpQuit;
}

SessionState smtp_quit() {
    end_queue_entry();
    let_go_of_sent_file();
    release_next_entry();
    if (server_link.link_status == 0) link_command(smtp_completed, "QUIT");
    close_server();
    return SessionState::SmtpHandOver;
}

SessionState smtp_hand_over() {
    return opt(flag_receive_first) ? SessionState::End : SessionState::PopStart;
}

}  // namespace vk
