// The record of fetched messages and its journal: names, checks, completing what a
// killed run left, and the rewrite at the end of a phase.
#include "pop3/uid_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "codec/line_reader.h"
#include "platform/dir_search.h"
#include "platform/stack.h"
#include "pop3/message_store.h"
#include "pop3/uid_list.h"
#include "session/options.h"
#include "session/status.h"

namespace vk {

UidRecord uid_record;

namespace {

File journal_file;  // the phase's journal while it is written, or one being completed
File record_out;    // the record being rewritten
File old_record;    // the record read while a journal is folded into it

// The walk of uid_record_next over one record: lines seen, and what was wrong.
struct RecordWalk {
    int64_t lines = 0;     // id lines so far
    bool damaged = false;  // a line failed its check, or the end line was wrong
    bool ended = false;    // the end line was read
};
RecordWalk walk;
char walk_line[128];

constexpr char record_suffix[] = ".uidl";
constexpr char journal_suffix[] = ".uidl-journal";
constexpr char list_suffix[] = ".uidl-list";
constexpr char new_suffix[] = ".uidl-new";

// A record line: an id, a check and a little more.
constexpr int record_line_size = uid_max_length + 64;
// A journal line: two names of a message file (a Maildir name holds the host name) too.
constexpr int journal_line_size = 2048;

constexpr uint32_t fnv32_basis = 2166136261u;
constexpr uint32_t fnv32_prime = 16777619u;

uint32_t fnv32(uint32_t h, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<uint8_t>(text[i])) * fnv32_prime;
    return h;
}

uint64_t fnv64(const char* text) {
    uint64_t h = 14695981039346656037ull;
    for (; *text != '\0'; ++text)
        h = (h ^ static_cast<uint8_t>(*text)) * 1099511628211ull;
    return h;
}

bool set_path(char* out, const char* dir, uint64_t hash, const char* suffix) {
    int n = std::snprintf(out, max_path, "%s.voskel-%016" PRIx64 "%s", dir, hash, suffix);
    return n > 0 && n < max_path;
}

void remove_scratch(const char* path) {
    if (file_exists(path) && file_remove(path)) post_note(" Removed leftover file: ", path);
}

void post_untrusted(const char* why) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, " Record of fetched messages %s: ", why);
    post_note(prefix, uid_record.record_path, 3);
}

// An id: 1 to 70 characters from 0x21 to 0x7E.
bool is_uid(const char* text, int length) {
    if (length < 1 || length > uid_max_length) return false;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// Splits a line "TEXT CHECK\n" at its last blank and verifies the check over TEXT.
// Returns TEXT's length, or -1 when the line is not whole or fails.
int checked_text(const char* line, int length) {
    if (length < 11 || line[length - 1] != '\n') return -1;
    int text = length - 10;
    if (line[text] != ' ') return -1;
    char check[9];
    uid_check(line, text, check);
    return std::memcmp(line + text + 1, check, 8) == 0 ? text : -1;
}

// Reads one line whole into line (false at the end); a line longer than the buffer is
// read to its end and given as "" (damaged).
bool read_line(File& file, char* line, int size, int& length) {
    length = read_text_line_n(line, size, file);
    if (length == 0) return false;
    if (line[length - 1] == '\n' || length < size - 1) return true;
    int more;
    do {
        more = read_text_line_n(line, size, file);
    } while (more > 0 && line[more - 1] != '\n');
    line[0] = '\0';
    length = 0;
    return true;
}

// The journal and a record being written go out every record_block bytes instead of
// every full file buffer: only that much of each buffer is touched, for a long mailbox
// as for a short one, at the cost of a write every record_block.
constexpr int record_block = 16384;
bool write_out_block(File& file) {
    return file_buffered(file) < record_block || file_flush(file);
}

bool open_journal_for_append() {
    UidRecord& r = uid_record;
    if (r.journal_open) return true;
    if (r.journal_failed) return false;
    bool ok = file_open(journal_file, r.journal_path, FileMode::CreateNewText) &&
              file_puts(journal_file, r.header) && file_puts(journal_file, "\n");
    if (!ok) {
        if (file_is_open(journal_file)) file_close(journal_file);
        post_status(StatusKind::FileError, r.journal_path);
        r.journal_failed = true;
        return false;
    }
    r.journal_open = true;
    r.journal_unsynced = 1;  // the header: its name reaches the disk with the first "S"
    return true;
}

// Writes "TEXT CHECK" to the journal.
void note_line(const char* text) {
    UidRecord& r = uid_record;
    if (!r.active || r.current_uid[0] == '\0' || !open_journal_for_append()) return;
    char check[9];
    uid_check(text, static_cast<int>(std::strlen(text)), check);
    bool ok = file_puts(journal_file, text) && file_puts(journal_file, " ") &&
              file_puts(journal_file, check) && file_puts(journal_file, "\n") &&
              write_out_block(journal_file);
    if (!ok) uid_record_stop_noting();
    ++r.journal_unsynced;
}

// Writes "end COUNT", syncs and closes record_out, renames it over the record and syncs
// the directory. False (the new file removed) when any of it failed.
bool put_record_in_place(int64_t count) {
    UidRecord& r = uid_record;
    char end[40];
    std::snprintf(end, sizeof end, "end %" PRId64 "\n", count);
    bool ok = file_puts(record_out, end) && file_sync(record_out);
    ok = file_close(record_out) && ok;
    ok = ok && file_replace(r.new_path, r.record_path) && file_sync_directory_of(r.record_path);
    if (!ok) {
        file_remove(r.new_path);
        post_status(StatusKind::FileError, r.record_path);
    }
    return ok;
}

bool open_record_out() {
    UidRecord& r = uid_record;
    file_remove(r.new_path);
    if (!file_open(record_out, r.new_path, FileMode::CreateNewText)) {
        post_status(StatusKind::FileError, r.record_path);
        return false;
    }
    return file_puts(record_out, r.header) && file_puts(record_out, "\n");
}

bool write_id(const char* uid, int length) {
    char check[9];
    uid_check(uid, length, check);
    return file_write(record_out, uid, length) && file_puts(record_out, " ") &&
           file_puts(record_out, check) && file_puts(record_out, "\n") &&
           write_out_block(record_out);
}

// The line of a journal that counts ("P TEMP ID" or "M ID", checked), its id in uid.
// For "P" the message file is put in place first; false when it cannot be.
bool journal_entry_id(char* line, int length, const char*& uid, int& uid_length) {
    int text = checked_text(line, length);
    if (text < 0) return false;
    if (text > 2 && line[0] == 'M' && line[1] == ' ') {
        uid = line + 2;
        uid_length = text - 2;
        return is_uid(uid, uid_length);
    }
    if (text < 3 || line[0] != 'P' || line[1] != ' ') return false;
    // "P TEMP FINAL ID": the names have no blank, and neither has the id.
    char* temp = line + 2;
    char* final = std::strchr(temp, ' ');
    char* id = final != nullptr ? std::strchr(final + 1, ' ') : nullptr;
    if (id == nullptr || id - line >= text) return false;
    *final++ = '\0';
    *id++ = '\0';
    uid = id;
    uid_length = text - static_cast<int>(id - line);
    return is_uid(uid, uid_length) && place_leftover_message(uid_record.dir, temp, final);
}

// Folds the lines of the open journal before line last_sync into a new record after
// the ids of the old one (message files put in place first). False (posted) when the
// new record could not be written.
bool fold_journal(int64_t last_sync) {
    UidRecord& r = uid_record;
    if (!open_record_out()) return false;
    char line[journal_line_size];
    int length = 0;
    int64_t count = 0;
    bool ok = true;
    read_line(journal_file, line, sizeof line, length);  // the header
    for (int64_t number = 1;
         number < last_sync && read_line(journal_file, line, sizeof line, length); ++number) {
        const char* uid = nullptr;
        int uid_length = 0;
        if (journal_entry_id(line, length, uid, uid_length)) {
            ok = write_id(uid, uid_length) && ok;
            ++count;
        }
    }
    // The message files put in place must keep their names before the record counts them.
    ok = file_sync_directory_of(r.journal_path) && ok;
    if (ok && uid_record_open(old_record, false)) {
        const char* uid;
        int uid_length;
        while ((uid = uid_record_next(old_record, uid_length, false)) != nullptr) {
            ok = write_id(uid, uid_length) && ok;
            ++count;
        }
        file_close(old_record);
    }
    if (ok) return put_record_in_place(count);
    file_close(record_out);
    file_remove(r.new_path);
    post_status(StatusKind::FileError, r.record_path);
    return false;
}

// A journal that a killed run left: what it counts goes into the record, then it is
// removed (also when that failed: its messages then come again).
void complete_journal() {
    UidRecord& r = uid_record;
    char line[journal_line_size];
    int length = 0;
    int64_t last_sync = -1;  // line number of the last "S"
    if (!file_open_regular(journal_file, r.journal_path, FileMode::ReadText)) return;
    bool ours = file_is_private(journal_file) &&
                read_line(journal_file, line, sizeof line, length) &&
                static_cast<size_t>(length) == std::strlen(r.header) + 1 &&
                std::memcmp(line, r.header, static_cast<size_t>(length - 1)) == 0;
    for (int64_t number = 1; ours && read_line(journal_file, line, sizeof line, length); ++number) {
        if (length == 2 && line[0] == 'S' && line[1] == '\n') last_sync = number;
    }
    if (last_sync > 0 && file_rewind(journal_file)) fold_journal(last_sync);
    file_close(journal_file);
    if (!ours) post_untrusted("not trusted (a journal not of this mailbox or user)");
    if (file_remove(r.journal_path)) file_sync_directory_of(r.journal_path);
}

}  // namespace

void uid_check(const char* uid, int length, char out[9]) {
    uint32_t h = fnv32(uid_record.check_seed, uid, static_cast<size_t>(length));
    std::snprintf(out, 9, "%08" PRIx32, h);
}

bool uid_record_wanted() {
    switch (stack_uidl()) {
        case UidlUse::On:
            return true;
        case UidlUse::Off:
            return false;
        case UidlUse::Default:
            break;
    }
    return opt(flag_leave_on_server);
}

void settle_uid_record(const char* dir) {
    UidRecord& r = uid_record;
    r.ready = r.active = r.journal_failed = r.journal_open = false;
    r.journal_unsynced = 0;
    r.current_uid[0] = '\0';
    if (options.pop_host == nullptr) return;
    int n = std::snprintf(r.header, sizeof r.header, "voskel-uidl 1 %s %u %s", options.pop_host,
                          static_cast<unsigned>(options.pop_port),
                          options.pop_user != nullptr ? options.pop_user : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof r.header) return;
    size_t dir_length = std::strlen(dir);
    if (dir_length >= sizeof r.dir) return;
    std::memcpy(r.dir, dir, dir_length + 1);
    uint64_t hash = fnv64(r.header + std::strlen("voskel-uidl 1 "));
    if (!set_path(r.record_path, dir, hash, record_suffix) ||
        !set_path(r.journal_path, dir, hash, journal_suffix) ||
        !set_path(r.list_path, dir, hash, list_suffix) ||
        !set_path(r.new_path, dir, hash, new_suffix)) {
        return;
    }
    r.check_seed = fnv32(fnv32(fnv32_basis, r.header, static_cast<size_t>(n)), "\n", 1);
    r.ready = true;
    remove_scratch(r.list_path);
    remove_scratch(r.new_path);
    if (file_exists(r.journal_path)) complete_journal();
}

void discard_uid_journals(const char* dir) {
    if (dir_search_hidden(dir, journal_suffix) == 0) return;
    char path[max_path];
    DirEntry entry;
    bool removed = false;
    while (dir_search_next(entry)) {
        if (std::strncmp(entry.name, ".voskel-", 8) != 0) continue;
        int n = std::snprintf(path, sizeof path, "%s%s", dir, entry.name);
        if (n > 0 && n < max_path && file_remove(path)) removed = true;
    }
    if (removed) {
        std::snprintf(path, sizeof path, "%s.", dir);
        file_sync_directory_of(path);
    }
}

bool uid_record_open(File& file, bool post) {
    UidRecord& r = uid_record;
    if (!file_open_regular(file, r.record_path, FileMode::ReadText)) {
        if (post && file_exists(r.record_path)) post_untrusted("unreadable");
        return false;
    }
    // Only what this user's own run wrote: another user could have planted any ids.
    if (!file_is_private(file)) {
        if (post) post_untrusted("not trusted (not a private file of this user)");
        file_close(file);
        return false;
    }
    char line[sizeof r.header + 2];
    int length = read_text_line_n(line, sizeof line, file);
    if (file.failed) {
        if (post) post_untrusted("unreadable");
        file_close(file);
        return false;
    }
    if (static_cast<size_t>(length) != std::strlen(r.header) + 1 ||
        std::memcmp(line, r.header, static_cast<size_t>(length - 1)) != 0) {
        if (post) post_untrusted("not trusted (another mailbox's)");
        file_close(file);
        return false;
    }
    walk = RecordWalk{};
    return true;
}

const char* uid_record_next(File& file, int& length, bool post) {
    char* line = walk_line;
    int n;
    while (read_line(file, line, sizeof walk_line, n)) {
        if (walk.ended) {
            walk.damaged = true;
            continue;
        }
        long long count = -1;
        if (n > 4 && std::strncmp(line, "end ", 4) == 0 && line[n - 1] == '\n') {
            if (std::sscanf(line + 4, "%lld", &count) == 1 && count == walk.lines) {
                walk.ended = true;
            } else {
                walk.damaged = true;
            }
            continue;
        }
        if (n > 0 && line[n - 1] != '\n') break;  // cut off by the end of the file
        ++walk.lines;
        int text = checked_text(line, n);
        if (text < 0 || !is_uid(line, text)) {
            walk.damaged = true;
            continue;
        }
        line[text] = '\0';
        length = text;
        return line;
    }
    if (post && walk.damaged) post_untrusted("damaged (bad lines not trusted)");
    if (post && !walk.damaged && !walk.ended) post_untrusted("truncated");
    return nullptr;
}

bool uid_record_clean() {
    return !walk.damaged && walk.ended;
}

void uid_record_note_file(const char* temp, const char* final) {
    char text[max_path];
    int n = std::snprintf(text, sizeof text, "P %s %s %s", temp, final, uid_record.current_uid);
    if (n > 0 && n < static_cast<int>(sizeof text)) note_line(text);
}

void uid_record_note_entry() {
    char text[record_line_size];
    std::snprintf(text, sizeof text, "M %s", uid_record.current_uid);
    note_line(text);
}

bool uid_record_mark_synced() {
    UidRecord& r = uid_record;
    if (!r.journal_open || r.journal_unsynced == 0) return true;
    bool ok = file_puts(journal_file, "S\n") && file_sync(journal_file) &&
              file_sync_directory_of(r.journal_path);
    if (!ok) {
        post_status(StatusKind::FileError, r.journal_path);
        uid_record_stop_noting();
        return false;
    }
    r.journal_unsynced = 0;
    return true;
}

void uid_record_stop_noting() {
    UidRecord& r = uid_record;
    if (r.journal_open) file_close(journal_file);
    r.journal_open = false;
    r.journal_failed = true;
}

void uid_record_finish(bool durable, bool quit_accepted, int64_t deleted_through) {
    UidRecord& r = uid_record;
    if (r.journal_open) file_close(journal_file);
    r.journal_open = false;
    bool rewrite = r.active && durable && !r.journal_failed;
    // Nothing stored, nothing gone: the record would come out as it is.
    bool same =
        uid_list.unchanged && uid_list.stored == 0 && !(quit_accepted && deleted_through > 0);
    if (rewrite && same) rewrite = false;
    if (rewrite && open_record_out() && uid_list_rewind()) {
        int64_t count = 0;
        int64_t n = 0;
        int length = 0;
        const char* uid;
        bool ok = true;
        while ((uid = uid_list_next(n, length)) != nullptr) {
            if (!uid_known(n) && !uid_stored(n)) continue;
            if (quit_accepted && n <= deleted_through) continue;  // gone from the server
            ok = write_id(uid, length) && ok;
            ++count;
        }
        uid_list_close();
        if (ok && put_record_in_place(count)) {
            if (file_remove(r.journal_path)) file_sync_directory_of(r.journal_path);
        } else if (!ok) {
            file_close(record_out);
            file_remove(r.new_path);
            post_status(StatusKind::FileError, r.record_path);
        }
    }
    uid_list_close();
    if (r.ready && file_exists(r.list_path)) file_remove(r.list_path);
    r.active = false;
    r.current_uid[0] = '\0';
}

}  // namespace vk
