// The files of a queue entry as the SMTP phase reads them.
#include "smtp/queue_entry.h"

#include <cstdio>
#include <cstring>

#include "codec/line_reader.h"
#include "link/server_extensions.h"
#include "session/options.h"
#include "smtp/smtp_phase.h"

namespace vk {

File queue_file;
NextEntry next_entry;
bool next_holds_file = false;
bool file_at_hand = false;
MemoryEnvelope memory_envelope;
char sender_address[line_buffer_size];
TextSurvey last_survey;
bool survey_known = false;
bool survey_made = false;

namespace {

// The queue file's line read last: the sender, or a recipient (read ahead, too).
char queue_line[line_buffer_size];

// The first address that is not ASCII, copied out of queue_line (eight_bit_address).
char wide_address[line_buffer_size];

// Why a message is refused before MAIL FROM (read_mail_from).
char refusal_text[line_buffer_size];

// The envelope being read now is the memory envelope, not queue_file's.
bool reading_memory = false;

// What this user may do in the queue directory, as looked at last: looked at once for
// the whole queue, as a directory's rights seldom change within a run; a deletion that
// fails in spite of them has the next entry look again, so that a change costs at most
// the one message that was on its way.
DirectoryRights queue_rights;

const DirectoryRights& rights_for(const char* path) {
    if (!queue_rights.may_remove) file_look_directory(path, queue_rights);
    return queue_rights;
}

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

// The same for MAIL FROM with its parameters.
bool sender_fits(const char* address, const char* parameters) {
    return std::strlen("MAIL FROM:<>") + std::strlen(address) + std::strlen(parameters) <=
           line_buffer_size - 1;
}

bool is_empty_line(const char* line) {
    return line[0] == '\0' || std::strcmp(line, "\n") == 0;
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

}  // namespace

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

EnvelopeRead envelope_into_memory(const char* path) {
    if (!open_queue_file(path)) return EnvelopeRead::Failed;
    MemoryEnvelope& m = memory_envelope;
    EnvelopeRead read =
        read_envelope(queue_file, m.text, static_cast<int>(sizeof m.text), m.length, m.text_start);
    if (read != EnvelopeRead::Ready) file_close(queue_file);
    return read;
}

bool queue_file_removable(const FileLock& lock, const char* path) {
    return file_lock_removable(lock, rights_for(path));
}

bool twin_removable(const char* twin_path) {
    return file_removable_in(twin_path, rights_for(twin_path));
}

void forget_queue_rights() {
    queue_rights = DirectoryRights{};
}

bool address_fits(const char* command, const char* address) {
    return std::strlen(command) - 2 + std::strlen(address) <= line_buffer_size - 1;
}

bool entry_path(const DirEntry& entry, char* path) {
    int length = static_cast<int>(std::strlen(entry.name));
    if (smtp_phase.name_position + length >= max_path) return false;
    if (path != smtp_phase.queue_path) {
        std::memcpy(path, smtp_phase.queue_path, static_cast<size_t>(smtp_phase.name_position));
    }
    std::memcpy(path + smtp_phase.name_position, entry.name, static_cast<size_t>(length) + 1);
    return true;
}

void close_queue_file() {
    if (next_holds_file) return;
    if (file_is_open(queue_file)) file_close(queue_file);
    file_at_hand = false;
}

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

namespace {

// A look at the text to be sent, only when a parameter needs it (RFC 1870 SIZE, RFC 6152
// BODY). A text that cannot be read fails later, as it does without the look; a survey
// made when the entry was prepared is not made again.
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

}  // namespace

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

bool open_queue_file(const char* path) {
    // Others may write the queue directory: a symlink, a FIFO or a device put at a name
    // since the search is never read (a FIFO would block, /dev/zero never end). A queue
    // file, also the one prepared ahead, is read through its own lock: the very file
    // locked, only a regular file, and only while its path still names it.
    bool next = next_entry.prepared && std::strcmp(path, next_entry.path) == 0;
    bool own = next || std::strcmp(path, smtp_phase.queue_path) == 0;
    bool open =
        own ? file_open_locked(queue_file, next ? next_entry.lock : smtp_phase.entry_lock, path)
            : file_open_regular(queue_file, path, FileMode::ReadBinary);
    if (!open) return false;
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

}  // namespace vk
