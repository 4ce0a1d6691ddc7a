// Maildir names, and the leftovers of a killed run in tmp/.
#include "pop3/maildir.h"

#include <cstdio>
#include <cstring>

#include "platform/dir_search.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "session/session.h"
#include "session/status.h"

namespace vk {

namespace {

constexpr char own_mark[] = "_voskel.";

// The stack's host name with each '/' and ':' as four characters (a name in a directory
// cannot hold '/', and ':' begins a reader's flags, cur/'s ":2,").
constexpr int host_part_size = 256 * 4 + 1;
// Holds the escaped name, not the raw one: a name of 255 characters, each escaped to four, fills
// 1020 bytes and leaves room for the NUL.
char host_part[host_part_size] = "localhost";

// "<start_time>.P<pid>Q<counter>": three numbers of at most 20 digits and ".PQ".
constexpr int numbers_length = 3 * 20 + 3;

// An empty range is refused, so a name with a number left out, such as "12.PQ3", does not pass.
bool is_digits(const char* from, const char* to) {
    if (from == to) return false;
    for (const char* p = from; p < to; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

bool is_maildir(const char* dir) {
    static constexpr const char* subdirectories[] = {"tmp", "new", "cur"};
    char path[max_path];
    for (const char* sub : subdirectories) {
        int n = std::snprintf(path, sizeof path, "%s%s", dir[0] != '\0' ? dir : "./", sub);
        if (n < 0 || n >= max_path || !file_is_directory(path)) return false;
    }
    return true;
}

void maildir_start() {
    char name[256];
    stack_host_name(name, sizeof name);
    int at = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const char* text = *p == '/' ? "\\057" : *p == ':' ? "\\072" : nullptr;
        if (text != nullptr) {
            // Copies the backslash and three digits without their NUL; the end is set once, after
            // the loop.
            std::memcpy(host_part + at, text, 4);
            at += 4;
        } else {
            host_part[at++] = *p;
        }
    }
    host_part[at] = '\0';
    // The line above has just overwritten the initial "localhost" with an empty string, so it is
    // put back here.
    if (at == 0) std::snprintf(host_part, sizeof host_part, "localhost");
}

int maildir_longest_name() {
    // The 4 is "new/" or "tmp/". The sum depends on host_part, so it holds only for names written
    // after maildir_start.
    return 4 + numbers_length + static_cast<int>(sizeof own_mark - 1 + std::strlen(host_part));
}

void maildir_name(char* out, int size, const char* dir, int directory_length, bool in_new,
                  uint32_t counter) {
    // With start time 1700000000, process 42, counter 3 and host "mx", this gives
    // "tmp/1700000000.P42Q3_voskel.mx". One counter gives the same name under both directories
    // within a run.
    std::snprintf(out, static_cast<size_t>(size), "%.*s%s%lld.P%lldQ%lu%s%s", directory_length, dir,
                  in_new ? "new/" : "tmp/", static_cast<long long>(start_time),
                  static_cast<long long>(process_id()), static_cast<unsigned long>(counter),
                  own_mark, host_part);
}

bool is_own_maildir_name(const char* name) {
    // digits "." "P" digits "Q" digits "_voskel." host
    const char* dot = std::strchr(name, '.');
    // dot[1] is at worst the closing NUL, so dot + 2 is looked at only behind a 'P'.
    if (dot == nullptr || !is_digits(name, dot) || dot[1] != 'P') return false;
    const char* q = std::strchr(dot + 2, 'Q');
    if (q == nullptr || !is_digits(dot + 2, q)) return false;
    const char* mark = std::strstr(q + 1, own_mark);
    if (mark == nullptr || !is_digits(q + 1, mark)) return false;
    // Compared with the escaped host part to the very end, so a name with anything appended is not
    // ours.
    return std::strcmp(mark + sizeof own_mark - 1, host_part) == 0;
}

// Neither start time nor process id is compared, so files of the current run would match too: call
// it before this run writes into tmp/.
void maildir_remove_leftovers(const char* dir) {
    char mask[max_path];
    char path[max_path];
    int n = std::snprintf(mask, sizeof mask, "%stmp/*", dir);
    if (n < 0 || n >= max_path || dir_search_start(mask) <= 0) return;
    DirEntry entry;
    while (dir_search_next(entry)) {
        if (!is_own_maildir_name(entry.name)) continue;
        n = std::snprintf(path, sizeof path, "%stmp/%s", dir, entry.name);
        // A path that does not fit or a file that cannot be removed is passed over without a note,
        // and the search goes on.
        if (n < 0 || n >= max_path || !file_remove(path)) continue;
        post_note(" Removed leftover file: ", path);
    }
}

}  // namespace vk
