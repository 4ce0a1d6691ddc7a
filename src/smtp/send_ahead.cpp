// Pipelining across the queue: commands sent ahead of their replies, and the next entry
// prepared while the reply to the current text is awaited.
#include "smtp/send_ahead.h"

#include <cstring>

#include "link/server_extensions.h"
#include "link/server_link.h"
#include "platform/dir_search.h"
#include "platform/file.h"
#include "platform/stack.h"
#include "session/options.h"
#include "session/session.h"
#include "smtp/envelope.h"
#include "smtp/queue_entry.h"
#include "smtp/smtp_phase.h"

namespace vk {

bool group_ahead = false;

bool send_pipelined() {
    return stack_pipelining() != Pipelining::Off && ehlo_lists(ext_pipelining);
}

void send_transaction_ahead(const char* sender, const char* parameters, const char* text_path) {
    if (!link_command_ahead(AheadReply::Reply, "MAIL FROM:<%s>%s", sender, parameters)) return;
    int64_t at = envelope_tell();
    int lines = 0;
    int sent = 0;
    bool text_follows = true;
    for (;;) {
        char* address = nullptr;
        RecipientLine line = read_recipient(address);
        if (line == RecipientLine::End) break;
        if (line == RecipientLine::EndOfFile) {
            // Only a twin's list may end with its file; the text is in the other file.
            text_follows = queue_type() == QueueType::FreeEmacsQueue && file_exists(text_path);
            break;
        }
        ++lines;
        if (line == RecipientLine::PassedOver) continue;
        if (!link_command_ahead(AheadReply::Reply, "RCPT TO:<%s>", clean_address(address))) {
            text_follows = false;  // the window is full, or the line is the file's fault
            break;
        }
        ++sent;
    }
    envelope_seek(at);
    if (text_follows && lines > 0 && sent <= 1) link_command_ahead(AheadReply::ClientText, "DATA");
}

void take_next_entry() {
    if (next_entry.taken) return;
    next_entry.taken = true;
    next_entry.found = dir_search_next(next_entry.entry);
}

void prepare_next_entry(bool pipelined) {
    NextEntry& n = next_entry;
    take_next_entry();
    if (!n.found || n.prepared || !entry_path(n.entry, n.path)) return;
    const char* envelope = n.path;
    if (queue_type() == QueueType::FreeEmacsQueue) {
        if (!work_name(n.path, n.twin_path, max_path) || std::strcmp(n.twin_path, n.path) == 0) {
            return;
        }
        envelope = n.twin_path;
    }
    if (file_lock(n.lock, n.path) != LockResult::Locked) {
        file_unlock(n.lock);  // held open without a lock, where the file system has none
        return;
    }
    // One that could not be deleted once sent fails at its turn, without a command.
    if (!queue_file_removable(n.lock, n.path) ||
        (envelope == n.twin_path && !twin_removable(n.twin_path))) {
        file_unlock(n.lock);
        return;
    }
    close_queue_file();  // the current text is out; its file is not read again
    n.prepared = true;   // from here on its files are checked against n.lock
    n.in_memory = false;
    if (queue_type() == QueueType::Plain) {
        EnvelopeRead read = envelope_into_memory(n.path);
        n.in_memory = read == EnvelopeRead::Ready;
        if (read == EnvelopeRead::Failed ||
            (!n.in_memory && (!conversion_name(n.path, n.work_path, max_path) ||
                              !build_envelope(n.path, n.work_path, n.lock)))) {
            n.prepared = false;
            close_queue_file();
            file_unlock(n.lock);
            return;
        }
        if (!n.in_memory) envelope = n.work_path;
    }
    // The sender rule and the envelope_sender it keeps are read again at its turn.
    const char* parameters = nullptr;
    const char* refusal = nullptr;
    survey_known = false;
    survey_made = false;
    if (read_mail_from(envelope, n.path, n.in_memory, parameters, refusal) == MailFrom::Ready &&
        pipelined) {
        send_transaction_ahead(sender_address, parameters, n.path);
        group_ahead = true;
    }
    n.survey = last_survey;
    n.surveyed = survey_made;
    next_holds_file = file_is_open(queue_file);
}

void release_next_entry() {
    next_holds_file = false;
    close_queue_file();
    if (next_entry.prepared && queue_type() == QueueType::Plain && !next_entry.in_memory) {
        file_remove(next_entry.work_path);
    }
    file_unlock(next_entry.lock);
    next_entry.prepared = false;
    next_entry.taken = false;
    group_ahead = false;
}

void remove_work_files() {
    if (smtp_phase.converted) file_remove(smtp_phase.work_path);
    if (next_entry.prepared && queue_type() == QueueType::Plain && !next_entry.in_memory) {
        file_remove(next_entry.work_path);
    }
}

}  // namespace vk
