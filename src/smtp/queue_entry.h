// The files of a queue entry as the SMTP phase reads them: the queue file checked
// against its lock, the envelope (in memory for a plain file, else in its file), the
// sender and parameters of MAIL FROM, and the recipient list line by line. Holds the
// current entry's open file and the entry prepared ahead of it.
#pragma once

#include <cstdint>

#include "link/server_link.h"
#include "platform/dir_search.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "session/session.h"
#include "smtp/envelope.h"
#include "smtp/mail_parameters.h"

namespace vk {

extern File queue_file;  // the file being read for the current message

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
extern NextEntry next_entry;
// queue_file is open on the prepared entry's envelope file (its queue file when the
// envelope is in memory), kept for its turn; the current entry's closes leave it.
extern bool next_holds_file;
// queue_file is open on the current entry's envelope file since it was prepared: read
// from its start again instead of opened again.
extern bool file_at_hand;

// A plain file's envelope, made in memory so that the text is sent from the queue file
// itself, with no copy (the file is not changed while it is sent). 16 KiB holds some
// 500 addresses; a longer list goes through the work file.
struct MemoryEnvelope {
    char text[16384];
    int length = 0;          // bytes of envelope lines, each ending in LF
    int position = 0;        // where the next line is read
    int64_t text_start = 0;  // where the text begins in the queue file
};
extern MemoryEnvelope memory_envelope;

// MAIL FROM's address as read_mail_from made it.
extern char sender_address[line_buffer_size];

// The last survey_message; known: it is the current entry's, made when it was prepared
// (its file, locked since, is the same), so it is not made again.
extern TextSurvey last_survey;
extern bool survey_known;
extern bool survey_made;  // survey_message made last_survey since this was cleared

// Opens path as queue_file: only a regular file, never through a symlink or a FIFO, and
// for the current queue file (queue_path) or the entry prepared ahead only the very file
// whose lock the entry holds. False (queue_file closed) otherwise.
bool open_queue_file(const char* path);
// Opens path with open_queue_file and reads the sender line by the rule of queue_type into a
// line buffer of its own. Returns the sender text (up to its line end), or nullptr when the
// file cannot be read or breaks the rule; queue_file may be left open either way.
char* smtp_read_sender(const char* path);
// Closes queue_file, unless it is kept for the entry prepared ahead.
void close_queue_file();

// Plain: reads the envelope of the queue file at path (opened as queue_file, checked
// against its lock) into memory, leaving the file open at its text. False when it must
// go the other way: TooLarge (queue_file closed), or Failed (envelope_refusal says why
// when it is the text's fault).
EnvelopeRead envelope_into_memory(const char* path);
// Where the envelope being read stands, and back there.
int64_t envelope_tell();
void envelope_seek(int64_t at);

// Whether the queue file that lock holds at path, and a FreeEmacs twin at twin_path,
// could be deleted once sent (a file this run cannot delete would be sent again by every
// later run). The queue directory is looked at once, and again after a look that allowed
// nothing or after forget_queue_rights.
bool queue_file_removable(const FileLock& lock, const char* path);
bool twin_removable(const char* twin_path);
// A deletion in the queue directory failed, or a new phase begins: the next entry looks
// at the directory again.
void forget_queue_rights();

// Writes the queue directory part and entry's name into path; false when it does not fit.
bool entry_path(const DirEntry& entry, char* path);
// Whether command (with "%s" where the address goes) fits one command line with
// address in it. An address that does not is a broken queue file, not a refused command.
bool address_fits(const char* command, const char* address);

// One line of the recipient list in the queue file.
enum class RecipientLine : uint8_t {
    EndOfFile,   // the file ended
    End,         // an empty line or "<<NULL>>" ends the list
    PassedOver,  // a Pegasus line that names no recipient to send to
    Address,     // a recipient, address pointing at it
};
RecipientLine read_recipient(char*& address);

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
// the envelope at the recipient list. Refused sets refusal to a text of its own.
MailFrom read_mail_from(const char* envelope_path, const char* text_path, bool in_memory,
                        const char*& parameters, const char*& refusal);

}  // namespace vk
