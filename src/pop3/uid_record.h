// The record of fetched messages: the unique ids (UIDL, RFC 1939 7) of the messages of
// one POP3 mailbox (the server as given, its port, the user) whose messages have been
// stored, kept in the directory the phase stores into, under the phase's lock.
//
// Files in that directory, H being 16 hex digits of a hash of the mailbox's identity
// (every name begins with ".voskel-", so that no mask finds it; mode 0600):
//   .voskel-H.uidl          the record: the header "voskel-uidl 1 HOST PORT USER", one
//                           line "ID CHECK" per id (CHECK: 8 hex digits over the header
//                           and the id), and "end COUNT". Rewritten whole at the end of
//                           a phase, as a new file renamed over the old one.
//   .voskel-H.uidl-journal  what a phase stored before the record was rewritten:
//                           "P TEMP FINAL ID CHECK" (a message file under its temporary
//                           name, and the name it goes to, both relative to the directory),
//                           "M ID CHECK" (a mailbox entry), and "S" once everything
//                           before it is on the disk. Only lines before the last "S"
//                           count. The next run completes it under the lock.
//   .voskel-H.uidl-list     the phase's UIDL listing; .voskel-H.uidl-new the record
//                           being rewritten. Both scratch, removed by the next run.
//
// An id counts as stored only once its message is safe on the disk: a message file's "P"
// line is followed by "S" only after the file's data was synced, and the next run puts
// every such file in place before it counts it; a mailbox's "S" follows the sync of the
// mailbox, before the note that lets the next run cut the phase's entries off again is
// removed, and a run that cuts entries off removes every journal of the directory first.
// A record or journal line that fails its check, or a record of another mailbox, is not
// trusted: the message comes again (a duplicate at worst, never a loss).
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vk {

// RFC 1939 7: a unique id is 1 to 70 characters from 0x21 to 0x7E.
constexpr int uid_max_length = 70;

struct UidRecord {
    bool ready = false;           // the paths below are set (settle_uid_record)
    bool active = false;          // this phase classified its messages by the record
    bool journal_failed = false;  // the journal could not be written: nothing more is noted
    char dir[max_path] = {};      // the directory, ending in a separator (or "")
    char record_path[max_path] = {};
    char journal_path[max_path] = {};
    char list_path[max_path] = {};
    char new_path[max_path] = {};
    char header[1024 + 64] = {};                // the record's header line, without its line end
    uint32_t check_seed = 0;                    // the check's hash state after the header
    bool journal_open = false;                  // the phase's journal is open for appending
    int journal_unsynced = 0;                   // lines written since the last "S"
    char current_uid[uid_max_length + 1] = {};  // the id of the message in hand; "" none
};
extern UidRecord uid_record;

// Whether this phase uses the record: UIDL on, or not set and -ul given.
bool uid_record_wanted();

// Under the lock, before the leftover message files of a killed run are removed: sets the
// paths for the mailbox of the options in dir (ending in a separator, or ""), removes
// scratch files, and completes a journal that a killed run left: its message files put
// in place and its ids folded into the record. Posts what it removed at verbosity 4.
void settle_uid_record(const char* dir);

// Mailbox mode, before a killed run's entries are cut off the mailbox: removes every
// journal in dir, since the ids of entries that are cut off must not be counted.
void discard_uid_journals(const char* dir);

// The check of an id line: 8 hex digits into out (9 bytes).
void uid_check(const char* uid, int length, char out[9]);

// The record's trusted ids, one after the other: opens the record (false when there is
// none or it cannot be read; posted at verbosity 3 when it exists but is not usable),
// then uid_record_next gives each id whose line passes its check (nullptr at the end;
// posts once at verbosity 3 when lines were damaged or the end line is missing).
bool uid_record_open(File& file, bool post);
const char* uid_record_next(File& file, int& length, bool post);
// After uid_record_next gave nullptr: true when no line was damaged and the end line
// was there.
bool uid_record_clean();

// Notes the current message as stored (current_uid): plain mode under its temporary name
// temp, to be put at final (both relative to the directory), mailbox mode as an entry.
// Nothing when the record is not active.
void uid_record_note_file(const char* temp, const char* final);
void uid_record_note_entry();
// Everything noted so far is on the disk: writes "S" and syncs the journal. False when
// that failed (posted; nothing more is noted this phase).
bool uid_record_mark_synced();
// Forgets what is noted from now on (a batch that could not be synced).
void uid_record_stop_noting();

// The end of the phase: when everything stored is durable, rewrites the record from the
// listing (ids still on the server that were known or stored, without those deleted
// when quit_accepted) and removes the journal; else leaves the journal to the next run.
// Removes the listing.
void uid_record_finish(bool durable, bool quit_accepted, int64_t deleted_through);

}  // namespace vk
