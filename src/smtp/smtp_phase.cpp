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
#include "smtp/transmit.h"

namespace vk {

SmtpPhase smtp_phase;
File queue_file;

namespace {

DirEntry current_entry;  // the directory search's current queue file

// The queue file's line read last: the sender, or a recipient (read ahead, too).
char queue_line[line_buffer_size];

// MAIL FROM's address while the recipients are read ahead into queue_line, where the
// address may stand.
char sender_address[line_buffer_size];

// The first address that is not ASCII, copied out of queue_line (eight_bit_address).
char wide_address[line_buffer_size];

// Why a message is refused before MAIL FROM (read_mail_from).
char refusal_text[line_buffer_size];

// The queue entry after the current one, taken from the search once the current text
// is out, so that its commands leave with the end of that text (RFC 2920: the text may
// open a group). Only the path of success is prepared; anything else is left for its
// turn in lock-step.
struct NextEntry {
    bool taken = false;     // entry holds the search's next result (found tells whether)
    bool found = false;     // the search gave an entry
    bool prepared = false;  // locked (and converted), its commands on their way
    DirEntry entry;
    char path[max_path] = {};
    char twin_path[max_path] = {};  // FreeEmacs: its envelope
    char work_path[max_path] = {};  // Plain: its conversion, unless in memory
    bool in_memory = false;         // Plain: its envelope is in the memory envelope
    TextSurvey survey;              // the look at its text for MAIL FROM's parameters
    bool surveyed = false;          // survey holds it
    FileLock lock;
};
NextEntry next_entry;
// The current entry's commands went out ahead with the text before it.
bool group_ahead = false;
// The queue's file system gives no locks, and the phase has said so.
bool no_locks_posted = false;
// queue_file is open on the prepared entry's envelope file (its queue file when the
// envelope is in memory), kept for its turn; the current entry's closes leave it.
bool next_holds_file = false;
// queue_file is open on the current entry's envelope file since it was prepared: read
// from its start again instead of opened again.
bool file_at_hand = false;

// A plain file's envelope, made in memory so that the text is sent from the queue file
// itself, with no copy (the file is not changed while it is sent). 16 KiB holds some
// 500 addresses; a longer list goes through the work file.
struct MemoryEnvelope {
    char text[16384];
    int length = 0;          // bytes of envelope lines, each ending in LF
    int position = 0;        // where the next line is read
    int64_t text_start = 0;  // where the text begins in the queue file
};
MemoryEnvelope memory_envelope;
// The envelope being read now is the memory envelope, not queue_file's.
bool reading_memory = false;

// The next line of the envelope being read, into queue_line (as read_text_line gives
// it); nullptr at its end.
char* envelope_line() {
    if (!reading_memory) return read_text_line(queue_line, line_buffer_size, queue_file);
    MemoryEnvelope& m = memory_envelope;
    if (m.position >= m.length) return nullptr;
    const char* start = m.text + m.position;
    int left = m.length - m.position;
    const void* lf = std::memchr(start, '\n', static_cast<size_t>(left));
    int n = lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - start) + 1 : left;
    if (n > line_buffer_size - 1) n = line_buffer_size - 1;
    std::memcpy(queue_line, start, static_cast<size_t>(n));
    queue_line[n] = '\0';
    m.position += n;
    return queue_line;
}

int64_t envelope_tell() {
    return reading_memory ? memory_envelope.position : file_tell(queue_file);
}

void envelope_seek(int64_t at) {
    if (reading_memory) {
        memory_envelope.position = static_cast<int>(at);
    } else {
        file_seek(queue_file, at);
    }
}

// Plain: reads the envelope of the queue file at path (opened as queue_file, checked
// against its lock) into memory, leaving the file open at its text. False when it must
// go the other way: TooLarge (queue_file closed), or Failed (envelope_refusal says why
// when it is the text's fault).
EnvelopeRead envelope_into_memory(const char* path) {
    if (!open_queue_file(path)) return EnvelopeRead::Failed;
    MemoryEnvelope& m = memory_envelope;
    EnvelopeRead read =
        read_envelope(queue_file, m.text, static_cast<int>(sizeof m.text), m.length, m.text_start);
    if (read != EnvelopeRead::Ready) file_close(queue_file);
    return read;
}

// Whether command (with "%s" where the address goes) fits one command line with
// address in it. An address that does not is a broken queue file, not a refused command.
bool address_fits(const char* command, const char* address) {
    return std::strlen(command) - 2 + std::strlen(address) <= line_buffer_size - 1;
}

// The same for MAIL FROM with its parameters.
bool sender_fits(const char* address, const char* parameters) {
    return std::strlen("MAIL FROM:<>") + std::strlen(address) + std::strlen(parameters) <=
           line_buffer_size - 1;
}

// Writes the directory part and entry's name into path; false when it does not fit.
bool entry_path(const DirEntry& entry, char* path) {
    int length = static_cast<int>(std::strlen(entry.name));
    if (smtp_phase.name_position + length >= max_path) return false;
    if (path != smtp_phase.queue_path) {
        std::memcpy(path, smtp_phase.queue_path, static_cast<size_t>(smtp_phase.name_position));
    }
    std::memcpy(path + smtp_phase.name_position, entry.name, static_cast<size_t>(length) + 1);
    return true;
}

// Writes the current entry's name at the name position; false when it does not fit.
bool set_entry_path() {
    return entry_path(current_entry, smtp_phase.queue_path);
}

bool is_empty_line(const char* line) {
    return line[0] == '\0' || std::strcmp(line, "\n") == 0;
}

void close_queue_file() {
    if (next_holds_file) return;
    if (file_is_open(queue_file)) file_close(queue_file);
    file_at_hand = false;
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

// One line of the recipient list in the queue file.
enum class RecipientLine : uint8_t {
    EndOfFile,   // the file ended
    End,         // an empty line or "<<NULL>>" ends the list
    PassedOver,  // a Pegasus line that names no recipient to send to
    Address,     // a recipient, in queue_line
};

RecipientLine read_recipient(char*& address) {
    if (envelope_line() == nullptr) return RecipientLine::EndOfFile;
    if (is_empty_line(queue_line) || std::strcmp(queue_line, "<<NULL>>\n") == 0 ||
        std::strcmp(queue_line, "<<NULL>>") == 0) {
        return RecipientLine::End;
    }
    address = queue_line;
    if (queue_type() == QueueType::PegasusQueue) {
        char kind = queue_line[0];
        address = queue_line[1] != '\0' ? queue_line + 2 : queue_line + 1;
        if (kind != 'T' && kind != 'C' && kind != 'B') return RecipientLine::PassedOver;
    }
    return RecipientLine::Address;
}

// The first envelope address that is not ASCII: sender, else a recipient read ahead
// from queue_file (put back where it was; the address is then copied into
// wide_address). nullptr when all are ASCII. Sets text_at to where the text follows the list in
// queue_file, or -1 when the list ends with the file.
const char* eight_bit_address(const char* sender, int64_t& text_at) {
    int64_t at = envelope_tell();
    const char* found = has_eight_bit(sender) ? sender : nullptr;
    for (;;) {
        char* address = nullptr;
        RecipientLine line = read_recipient(address);
        if (line == RecipientLine::End) {
            text_at = reading_memory ? memory_envelope.text_start : file_tell(queue_file);
            break;
        }
        if (line == RecipientLine::EndOfFile) {
            text_at = -1;
            break;
        }
        if (line == RecipientLine::Address && found == nullptr) {
            address = clean_address(address);
            if (has_eight_bit(address)) {
                std::snprintf(wide_address, sizeof wide_address, "%s", address);
                found = wide_address;
            }
        }
    }
    envelope_seek(at);
    return found;
}

// A look at the text to be sent, only when a parameter needs it (RFC 1870 SIZE, RFC 6152
// BODY). A text that cannot be read fails later, as it does without the look.
// The last survey_message; known: it is the current entry's, made when it was prepared
// (its file, locked since, is the same), so it is not made again.
TextSurvey last_survey;
bool survey_known = false;
bool survey_made = false;  // survey_message made last_survey since this was cleared

TextSurvey survey_message(int64_t text_at, const char* envelope_path, const char* text_path) {
    if (survey_known) {
        survey_known = false;
        return last_survey;
    }
    TextSurvey& survey = last_survey;
    survey = TextSurvey{};
    survey_made = true;
    if (!ehlo_lists(ext_size) && !ehlo_lists(ext_8bitmime)) return survey;
    // BODY alone needs only a look at the bytes, SIZE the whole rewriting.
    bool size_wanted = ehlo_lists(ext_size);
    if (queue_type() == QueueType::FreeEmacsQueue) {
        survey_text(text_path, 0, size_wanted, survey);
    } else if (reading_memory) {
        survey_open_text(queue_file, text_at, size_wanted, survey);  // the queue file itself
    } else if (text_at >= 0) {
        survey_text(envelope_path, text_at, size_wanted, survey);
    }
    return survey;
}

// RFC 2920: the server lists PIPELINING, and the settings do not turn it off.
bool pipelined() {
    return stack_pipelining() != Pipelining::Off && ehlo_lists(ext_pipelining);
}

// Sends ahead what the transaction needs after MAIL FROM: the recipients read ahead
// from the queue file (which is put back where it was), and DATA when at most one
// recipient goes out: after a refused recipient among several accepted ones the server
// would take DATA, and a text once begun cannot be withdrawn without delivering it.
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

// What the envelope gives for MAIL FROM.
enum class MailFrom : uint8_t {
    Ready,       // sender_address and the parameters hold the command's parts
    FileBroken,  // the file breaks its layout, or the line would not fit
    Refused,     // not to be sent to this server; refusal says why
};

// Reads the sender from the envelope at envelope_path (from the memory envelope when
// in_memory, queue_file then open on the text) into envelope_sender (the line as
// written) and sender_address (from_address when set, cleaned), and gives MAIL FROM's
// parameters (for which the text at text_path, or after the list, is looked at). Leaves
// the envelope at the recipient list. Refused sets refusal to refusal_text.
MailFrom read_mail_from(const char* envelope_path, const char* text_path, bool in_memory,
                        const char*& parameters, const char*& refusal) {
    reading_memory = in_memory;
    char* sender = smtp_read_sender(envelope_path);
    if (sender == nullptr) return MailFrom::FileBroken;
    int length = 0;
    while (sender[length] != '\0' && sender[length] != '\n' &&
           length < static_cast<int>(sizeof smtp_phase.envelope_sender) - 1) {
        smtp_phase.envelope_sender[length] = sender[length];
        ++length;
    }
    smtp_phase.envelope_sender[length] = '\0';
    if (options.from_address != nullptr) {
        // queue_line holds the sender, and the replacement in its place.
        int n = std::snprintf(queue_line, sizeof queue_line, "%s", options.from_address);
        if (n < 0 || n >= line_buffer_size) return MailFrom::FileBroken;
        sender = queue_line;
    }
    std::snprintf(sender_address, sizeof sender_address, "%s", clean_address(sender));
    int64_t text_at = -1;
    const char* wide = eight_bit_address(sender_address, text_at);
    if (wide != nullptr && !ehlo_lists(ext_smtputf8)) {
        // RFC 6531 3.2: such an address goes only to a server that takes it.
        // A long address is cut to the line, as in every status line.
        int n =
            std::snprintf(refusal_text, sizeof refusal_text,
                          "Address not in ASCII, and the server does not offer SMTPUTF8: %s", wide);
        if (n < 0) refusal_text[0] = '\0';
        refusal = refusal_text;
        return MailFrom::Refused;
    }
    TextSurvey survey = survey_message(text_at, envelope_path, text_path);
    int64_t limit = server_extensions.size_limit;
    if (ehlo_lists(ext_size) && limit > 0 && survey.size > limit) {
        // RFC 1870 6: the server would refuse it only after the whole text went.
        std::snprintf(refusal_text, sizeof refusal_text,
                      "Message too large for the server: %lld bytes, SIZE limit %lld bytes",
                      static_cast<long long>(survey.size), static_cast<long long>(limit));
        refusal = refusal_text;
        return MailFrom::Refused;
    }
    parameters = mail_parameters(survey, wide != nullptr);
    return sender_fits(sender_address, parameters) ? MailFrom::Ready : MailFrom::FileBroken;
}

// Takes the search's next entry into next_entry (once per entry).
void take_next_entry() {
    if (next_entry.taken) return;
    next_entry.taken = true;
    next_entry.found = dir_search_next(next_entry.entry);
}

// Prepares the next queue entry while the reply to the current text is awaited: locks
// it, converts a plain file, and sends its MAIL FROM, RCPT TO and DATA ahead by the
// rules of send_transaction_ahead. An entry that would not go the way of success
// (passed over, locked by another run, not convertible) is left as it was for its turn.
// Posts nothing: its lines come at its turn, in lock-step order.
void send_next_ahead() {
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
    if (!file_removable(n.path) || (envelope == n.twin_path && !file_removable(n.twin_path))) {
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
    if (read_mail_from(envelope, n.path, n.in_memory, parameters, refusal) == MailFrom::Ready) {
        send_transaction_ahead(sender_address, parameters, n.path);
        group_ahead = true;
    }
    n.survey = last_survey;
    n.surveyed = survey_made;
    next_holds_file = file_is_open(queue_file);
}

// A break ends the run: the work files of the current and the prepared entry go, as a
// download in progress does; their queue files are as they were, and are sent again.
void remove_work_files() {
    if (smtp_phase.converted) file_remove(smtp_phase.work_path);
    if (next_entry.prepared && queue_type() == QueueType::Plain && !next_entry.in_memory) {
        file_remove(next_entry.work_path);
    }
}

// Lets go of a prepared entry that will not be sent in this session.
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

bool open_queue_file(const char* path) {
    // Others may write the queue directory: a symlink, a FIFO or a device put at a name
    // since the search is never read (a FIFO would block, /dev/zero never end).
    if (!file_open_regular(queue_file, path, FileMode::ReadBinary)) return false;
    // The entry prepared ahead is checked against its own lock.
    bool next = next_entry.prepared && std::strcmp(path, next_entry.path) == 0;
    bool own = next || std::strcmp(path, smtp_phase.queue_path) == 0;
    if (own && !file_lock_is_on(next ? next_entry.lock : smtp_phase.entry_lock, queue_file)) {
        file_close(queue_file);
        return false;
    }
    // Read for the look at its text, then again to send it; only this run writes it.
    file_keep_last_block(queue_file);
    return true;
}

char* smtp_read_sender(const char* path) {
    if (reading_memory) {
        memory_envelope.position = 0;
    } else if (file_at_hand) {
        file_at_hand = false;
        if (!file_rewind(queue_file)) return nullptr;
    } else if (!open_queue_file(path)) {
        return nullptr;
    }
    if (envelope_line() == nullptr) return nullptr;
    if (is_empty_line(queue_line)) return nullptr;
    switch (queue_type()) {
        case QueueType::FreeEmacsQueue:
            // Line 1 of the twin only has to be there; line 2 is the sender.
            if (envelope_line() == nullptr) return nullptr;
            return queue_line;
        case QueueType::PegasusQueue:
            if (std::strncmp(queue_line, "$$ ", 3) != 0) return nullptr;
            return queue_line + 3;
        case QueueType::Plain:
        case QueueType::Uupc:
            break;
    }
    return queue_line;
}

SessionState smtp_count() {
    if (options.smtp_host == nullptr) {
        return SessionState::SmtpHandOver;
    }
    smtp_phase.queue_count = 0;
    smtp_phase.queue_bytes = 0;
    smtp_phase.message_number = 0;
    smtp_phase.failed_count = 0;
    release_next_entry();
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
    if (!prepared && !file_removable(smtp_phase.queue_path)) {
        return message_failed_without_transaction(smtp_phase.queue_path);
    }
    if (!prepared && freeemacs && !file_removable(smtp_phase.twin_path)) {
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
    } else if (pipelined()) {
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
    if (pipelined()) send_next_ahead();
    // A server may take its time to accept a whole message (RFC 5321 4.5.3.2.6: at
    // least ten minutes), longer when the socket delay is longer, none when it is 0.
    int delay = stack_socket_delay();
    if (delay != 0 && delay < 600) delay = 600;
    if (!await_reply_within(smtp_completed, delay)) {
        return SessionState::SmtpFailed;
    }
    close_queue_file();
    // The lock is still held: no other run takes the files before they are gone.
    if (!remove_sent(smtp_phase.queue_path)) {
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
    release_next_entry();
    if (server_link.link_status == 0) link_command(smtp_completed, "QUIT");
    close_server();
    return SessionState::SmtpHandOver;
}

SessionState smtp_hand_over() {
    return opt(flag_receive_first) ? SessionState::End : SessionState::PopStart;
}

}  // namespace vk
