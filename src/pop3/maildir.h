// Maildir delivery: when the mail directory holds tmp/, new/ and cur/, each message is
// written under a unique name in tmp/ and moved into new/ once it is on the disk (the
// batch of message_store does both). The name is the Maildir convention's time, unique
// part and host: "<start_time>.P<pid>Q<counter>_voskel.<host>", where the "_voskel" mark
// tells this program's own leftovers in tmp/ from another deliverer's files.
#pragma once

#include <cstdint>

namespace vk {

// Whether dir (empty, or ending in a separator) holds the directories tmp/, new/, cur/.
bool is_maildir(const char* dir);

// Takes the host part of the names for this run from the stack's host name ('/' and ':'
// written as "\057" and "\072", as the convention asks; "localhost" when there is none).
void maildir_start();

// Characters of the longest name that maildir_name writes after the directory part.
int maildir_longest_name();

// Writes into out (size bytes) the first directory_length characters of dir, then "new/"
// (in_new) or "tmp/" and the unique name of counter. out and dir must not overlap.
void maildir_name(char* out, int size, const char* dir, int directory_length, bool in_new,
                  uint32_t counter);

// Under the mail directory's lock: removes what a killed run of this program left in
// dir's tmp/ (only names of its own form with this host's name; only regular files),
// each shown at verbosity 4 and logged as " Removed leftover file: " and its path.
void maildir_remove_leftovers(const char* dir);

// True for a name of this program's own form with this host's name (after maildir_start).
bool is_own_maildir_name(const char* name);

}  // namespace vk
