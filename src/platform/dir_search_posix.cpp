// Directory search by a DOS wildcard mask, over a sorted snapshot of the directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "platform/file.h"

namespace vk {

namespace {

struct Found {
    size_t name_at;  // offset of the name in the arena
    int64_t size;
};

// One snapshot: the entries and one arena for their names, reused by every search.
std::vector<Found> found;
std::string arena;
size_t walk_at = 0;

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '*' any run, '?' one character, letters in either case. Iterative with one
// backtrack point for the last '*', so a long name cannot blow up the work.
bool wild_match(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// As in a DOS mask, a name without a dot has an empty extension, so "X.*" also
// finds "X" (and "*.*" every name). stem is the pattern without its ".*", or null.
bool mask_match(const char* pattern, const char* stem, const char* name) {
    if (wild_match(pattern, name)) return true;
    return stem != nullptr && std::strchr(name, '.') == nullptr && wild_match(stem, name);
}

// The directory part of mask (up to its last '/' or '\'; "." when it has none), in
// the host's form, and where the name pattern begins.
const char* split_mask(const char* mask, std::string& directory) {
    const char* name = mask + path_name_start(mask);
    directory = name != mask ? std::string(mask, name) : std::string(".");
    std::replace(directory.begin(), directory.end(), '\\', '/');
    return name;
}

// Fills the snapshot with the regular files of directory whose names pass keep, sorted.
template <typename Keep>
int64_t take_snapshot(const std::string& directory, Keep keep) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int dir_fd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (!keep(entry->d_name)) continue;
        struct stat info {};
        if (fstatat(dir_fd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
        found.push_back({arena.size(), static_cast<int64_t>(info.st_size)});
        arena.append(entry->d_name);
        arena.push_back('\0');
    }
    closedir(dir);
    const char* names = arena.data();
    std::sort(found.begin(), found.end(), [names](const Found& a, const Found& b) {
        return std::strcmp(names + a.name_at, names + b.name_at) < 0;
    });
    return static_cast<int64_t>(found.size());
}

void clear_snapshot() {
    found.clear();
    arena.clear();
    walk_at = 0;
}

}  // namespace

int64_t dir_search_start(const char* mask) {
    clear_snapshot();
    std::string directory;
    const char* pattern = split_mask(mask, directory);
    // No pattern finds nothing, but the directory must still be there to be read.
    if (*pattern == '\0') return take_snapshot(directory, [](const char*) { return false; });
    size_t pattern_length = std::strlen(pattern);
    std::string stem;
    bool dot_star = pattern_length >= 2 && std::strcmp(pattern + pattern_length - 2, ".*") == 0;
    if (dot_star) stem.assign(pattern, pattern_length - 2);
    const char* stem_text = dot_star ? stem.c_str() : nullptr;
    return take_snapshot(directory, [pattern, stem_text](const char* name) {
        return name[0] != '.' && mask_match(pattern, stem_text, name);
    });
}

int64_t dir_search_hidden(const char* mask, const char* suffix) {
    clear_snapshot();
    std::string directory;
    split_mask(mask, directory);
    size_t suffix_length = std::strlen(suffix);
    return take_snapshot(directory, [suffix, suffix_length](const char* name) {
        size_t length = std::strlen(name);
        return name[0] == '.' && length > suffix_length + 1 &&
               std::strcmp(name + length - suffix_length, suffix) == 0;
    });
}

void dir_search_rewind() {
    walk_at = 0;
}

bool dir_search_next(DirEntry& entry) {
    if (walk_at >= found.size()) return false;
    entry.name = arena.data() + found[walk_at].name_at;
    entry.size = found[walk_at].size;
    ++walk_at;
    return true;
}

}  // namespace vk
