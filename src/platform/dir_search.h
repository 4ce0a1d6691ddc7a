// Directory search by a DOS wildcard mask.
//
// A mask is a directory part (up to and including its last '/' or '\'; empty means the
// current directory) and a name pattern: '*' matches any run of characters, '?' one
// character, letters match in either case, and "*.*" matches every name, with or without
// a dot. Only regular files are found: no directories, no devices, no names beginning '.'.
// A search takes a snapshot of the matching names and sizes, sorted by name (byte order),
// and walks it, so files that the run creates or renames meanwhile are never found twice.
#pragma once

#include <cstdint>

namespace vk {

struct DirEntry {
    const char* name =
        nullptr;       // the entry's name, without directory; valid until the next dir_search_start
    int64_t size = 0;  // its size in bytes when the snapshot was taken
};

// Takes a fresh snapshot for mask. Returns the number of entries found, or -1 (an empty
// snapshot) when the directory cannot be read.
int64_t dir_search_start(const char* mask);
// Takes a fresh snapshot of the hidden files (names beginning with '.') in the
// directory part of mask whose names end in suffix, for finding the program's own
// leftovers; walked like any other. The pattern part of mask is not used. -1 as above.
int64_t dir_search_hidden(const char* mask, const char* suffix);
// Puts the walk back before the first entry of the current snapshot.
void dir_search_rewind();
// Gives the next entry; false when the snapshot is used up.
bool dir_search_next(DirEntry& entry);

}  // namespace vk
