// Message files: their names, creating one for a download, and finishing it.
//
// A message file never replaces an existing file and appears under its final name only
// once it is complete and on stable storage. Each message is written under a temporary
// name (hidden, so that no mask finds it: ".voskel-", eight hex digits, ".tmp"); finished
// ones wait in a batch of fixed size, which is synced and renamed into place at once
// (each file's data forced to the disk, then the renames without overwriting, then the
// directory). In UUPC mailbox mode the temporary file is deleted as soon as its mailbox
// entry is written, and the mailbox is synced once, before QUIT. In a Maildir (maildir.h)
// the temporary name is the unique name in tmp/ and the final one the same name in new/;
// the file is written unchanged (LF line ends).
//
// The POP3 phase holds a lock on the directory it stores into (the mailbox's directory in
// mailbox mode) from before it connects until it ends; under that lock it removes the
// temporary files that a killed run left there (and, in mailbox mode, the entries that a
// killed run appended before QUIT: see recover_mailbox).
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "platform/file_lock.h"

namespace vk {

// Finished messages that wait for the sync and their final names; a full batch is synced
// at once.
constexpr int store_batch_size = 512;

struct MessageStore {
    char path[max_path] = {};  // final name of the current message file
    int name_position = 0;     // where the name begins in path
    bool path_fits = true;     // false when mail_path leaves no room for a name
    bool maildir = false;      // the mail directory holds tmp/, new/ and cur/ (maildir.h)
    int64_t number = 0;        // n of the current name (format_message_name)
    int64_t name_offset = 0;   // names skipped this run because they were taken
    uint32_t value = 0;        // the hex value of the current name
    bool created = false;      // the current message file was created by this run
    bool deferred = false;     // the delivery command deferred the current message (exit 75)
    int deferred_count = 0;    // messages it deferred in this phase
    bool file_failed = false;  // it could not be written whole: finish_message_file drops it
    int stored_count = 0;      // messages stored in this phase
    int pending = 0;           // finished messages in the batch, not yet in place
    uint32_t pending_values[store_batch_size] = {};  // their names' hex values
    int64_t mailbox_start = -1;  // mailbox size before this phase's first entry; -1: none
    bool sync_failed = false;    // a sync or rename failed: what is stored is not safe
    FileLock lock;               // on the directory stored into, for the whole phase
};
extern MessageStore message_store;

// The current message file while it is open (static: a File holds its 64 KiB buffer).
extern File message_file;

// Takes the lock on the directory of mail_path (plain: mail_path itself; mailbox: its
// directory), waiting at most wait_seconds for another run. When taken, removes the
// temporary files that a killed run left there, each shown at verbosity 4 and logged as
// " Removed leftover file: " and its path. False after posting the busy directory as
// "Err=Mail directory in use by another run: " (or "Err=Mailbox in use by another run: ")
// and mail_path, or, when the directory does not exist, after posting "Err=File: " and
// the directory with " (no such directory)": nothing could be stored, so the server need
// not be asked. True otherwise, also when the directory cannot be opened for another
// reason (a file system without locks; the message file reports what cannot be stored).
bool lock_mail_directory(int wait_seconds);
void unlock_mail_directory();

// Fills the directory part from mail_path (plain: a '\' appended unless it ends in '\' or
// '/'; mailbox: the mailbox's directory). Posts FileError with mail_path and returns false
// when the longest name (or the temporary name) would not fit. Resets the counters.
bool prepare_message_path();

// Writes the name of message n ("%08lx.%s" of start_time * 16 + n - 1 + name_offset,
// modulo 2^32) at the name position.
void format_message_name(int64_t n);

// Creates the current message file exclusively under its temporary name, moving to the
// next name up while the final or the temporary name is taken. Registers the file for
// deletion on a break. True when created; false when not (finish_message_file reports it).
bool create_message_file();

// Creates a new empty text file exclusively (never through a symlink) under a free
// temporary name in the directory stored into, and writes its path into out. The name has
// the form of a message's temporary file, so a killed run's leftover is removed like one.
// For files that get their name by a rename once written whole. False when not created.
bool create_temporary_file(File& file, char out[max_path]);

// Closes the message file; on failure deletes it (posting FileError with the path when
// it was missing, failed (file_failed) or could not be completed); on success adds it to the batch
// (plain mode; a full batch is synced, see sync_stored_messages) or deletes it (mailbox mode).
// Clears the break registration of the file. True when the message is stored whole.
bool finish_message_file(bool stored);

// Makes everything stored in this phase durable: each file of the batch synced and
// renamed to a free final name, then the directory synced; in mailbox mode the mailbox
// and its directory synced. Called before QUIT, since the server deletes on QUIT. Posts
// FileError for what failed; once anything failed it returns false for the rest of the phase.
// True when everything stored is on stable storage (or nothing was stored).
bool sync_stored_messages();

// A killed run's message file under its temporary name temp in dir (ending in a
// separator, or ""; temp and final relative to it), whose data its record of fetched
// messages vouches for as synced: moved to final, never over another file. True when it
// is under its final name now (also when it was moved there before the run was killed);
// false when it exists but cannot be moved, or the names are not of this program's form.
bool place_leftover_message(const char* dir, const char* temp, const char* final);

// True for the names of this program's temporary message files.
bool is_temporary_message_name(const char* name);

}  // namespace vk
