// Message files: naming, creating, completing and removing them; the batch that makes
// them durable; the lock on the directory they go to.
#include "pop3/message_store.h"

#include <cstdio>
#include <cstring>

#include "link/server_link.h"
#include "platform/dir_search.h"
#include "platform/host.h"
#include "pop3/delivery.h"
#include "pop3/mailbox.h"
#include "pop3/maildir.h"
#include "pop3/uid_list.h"
#include "pop3/uid_record.h"
#include "session/options.h"
#include "session/session.h"
#include "session/status.h"

namespace vk {

MessageStore message_store;

// The open message file; static, as a File holds its 64 KiB buffer.
File message_file;

namespace {

// The current message's temporary name, and a second path buffer for the batch's names.
char temp_path[max_path];
char batch_path[max_path];

// Longest message file name: eight hex digits, a dot and a three-letter extension.
constexpr int longest_name = 12;
// The temporary name: the prefix, eight hex digits, the suffix.
constexpr char temp_prefix[] = ".voskel-";
constexpr char temp_suffix[] = ".tmp";
constexpr int temp_prefix_length = sizeof temp_prefix - 1;
constexpr int temp_suffix_length = sizeof temp_suffix - 1;
constexpr int temp_name_length = temp_prefix_length + 8 + temp_suffix_length;

// Names taken by other files before a free one is found; far more than any directory
// holds around one start time.
constexpr int name_tries = 1 << 16;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool plain_mode() {
    return !opt(flag_uupc_mailbox);
}

// Writes the final name of value into out behind the directory part of the path buffer
// (in a Maildir: in new/, value the counter of the unique name).
void final_name(char* out, uint32_t value) {
    const MessageStore& s = message_store;
    if (s.maildir) {
        maildir_name(out, max_path, s.path, s.name_position, true, value);
        return;
    }
    std::memcpy(out, s.path, static_cast<size_t>(s.name_position));
    std::snprintf(out + s.name_position, max_path - static_cast<size_t>(s.name_position),
                  "%08lx.%s", static_cast<unsigned long>(value), options.msg_ext);
}

// Writes the hidden temporary name of value into out behind the directory part.
void hidden_temporary_name(char* out, uint32_t value) {
    const MessageStore& s = message_store;
    std::memcpy(out, s.path, static_cast<size_t>(s.name_position));
    std::snprintf(out + s.name_position, max_path - static_cast<size_t>(s.name_position),
                  "%s%08lx%s", temp_prefix, static_cast<unsigned long>(value), temp_suffix);
}

// The temporary name of a message file (in a Maildir: in tmp/).
void temporary_name(char* out, uint32_t value) {
    const MessageStore& s = message_store;
    if (s.maildir) {
        maildir_name(out, max_path, s.path, s.name_position, false, value);
    } else {
        hidden_temporary_name(out, value);
    }
}

// Removes the temporary message files in dir (ending in a separator, or "") that a
// killed run left; only this program's own names, and only regular files.
void remove_leftovers(const char* dir) {
    if (dir_search_hidden(dir, temp_suffix) <= 0) return;
    char path[max_path];
    DirEntry entry;
    while (dir_search_next(entry)) {
        if (!is_temporary_message_name(entry.name)) continue;
        int n = std::snprintf(path, sizeof path, "%s%s", dir, entry.name);
        if (n < 0 || n >= max_path || !file_remove(path)) continue;
        post_note(" Removed leftover file: ", path);
    }
}

// A break ends the run without QUIT: what was stored whole stays stored, as after any
// other failure, so it is put in place first.
void keep_stored_messages() {
    abort_delivery();
    sync_stored_messages();
}

void post_busy(const char* what) {
    char line[line_buffer_size];
    std::snprintf(line, sizeof line, "%s in use by another run: %s", what, options.mail_path);
    post_status(StatusKind::ServerError, line);
}

// Forces the data of each file of the batch to the disk, then moves each to a free
// final name and syncs the directory. False (posted) when any of it failed.
bool sync_batch() {
    MessageStore& s = message_store;
    if (s.pending == 0) return true;
    bool ok = true;
    bool synced[store_batch_size];
    for (int i = 0; i < s.pending; ++i) {
        temporary_name(temp_path, s.pending_values[i]);
        synced[i] = file_sync_path(temp_path);
        if (!synced[i]) {
            // Not on the disk: this message stays on the server (no QUIT follows).
            file_remove(temp_path);
            final_name(batch_path, s.pending_values[i]);
            post_status(StatusKind::FileError, batch_path);
            ok = false;
        }
    }
    // The record counts the batch's messages only once their data is on the disk; a
    // batch with a failure is not counted (its messages stay on the server).
    if (!ok) {
        uid_record_stop_noting();
    } else if (!uid_record_mark_synced()) {
        ok = false;
    }
    for (int i = 0; i < s.pending; ++i) {
        if (!synced[i]) continue;
        uint32_t value = s.pending_values[i];
        temporary_name(temp_path, value);
        bool placed = false;
        for (uint32_t t = 0; t < name_tries && !placed; ++t) {
            final_name(batch_path, value + t);
            placed = file_rename_new(temp_path, batch_path);
            // Only a final name taken meanwhile is worth the next one up.
            if (!placed && (!file_exists(batch_path) || !file_exists(temp_path))) break;
        }
        if (!placed) {
            // Counted by the record, it is left for the next run to put in place.
            if (!uid_record.active || uid_record.journal_failed) file_remove(temp_path);
            final_name(batch_path, value);
            post_status(StatusKind::FileError, batch_path);
            ok = false;
        }
    }
    s.pending = 0;
    if (!file_sync_directory_of(s.path)) {
        post_status(StatusKind::FileError, options.mail_path);
        ok = false;
    }
    return ok;
}

}  // namespace

bool place_leftover_message(const char* dir, const char* temp, const char* final) {
    // Only this program's own temporary names, and only to a message file's name.
    bool own = is_temporary_message_name(temp) ||
               (std::strncmp(temp, "tmp/", 4) == 0 && is_own_maildir_name(temp + 4));
    const char* final_name = std::strncmp(final, "new/", 4) == 0 ? final + 4 : final;
    if (!own || std::strchr(final_name, '/') != nullptr || std::strchr(final_name, '\\') != nullptr)
        return false;
    char from[max_path];
    char to[max_path];
    int n = std::snprintf(from, sizeof from, "%s%s", dir, temp);
    int m = std::snprintf(to, sizeof to, "%s%s", dir, final);
    if (n < 0 || n >= max_path || m < 0 || m >= max_path) return false;
    if (!file_exists(from)) return true;  // in place before the run was killed
    return file_rename_new(from, to);
}

bool is_temporary_message_name(const char* name) {
    if (std::strlen(name) != static_cast<size_t>(temp_name_length)) return false;
    if (std::memcmp(name, temp_prefix, temp_prefix_length) != 0) return false;
    for (int i = temp_prefix_length; i < temp_prefix_length + 8; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return std::memcmp(name + temp_prefix_length + 8, temp_suffix, temp_suffix_length) == 0;
}

bool lock_mail_directory(int wait_seconds) {
    // The directory part of mail_path: all of it in plain mode, up to the mailbox's
    // name in mailbox mode ("" is the current directory).
    const char* mail_path = options.mail_path;
    int length = static_cast<int>(std::strlen(mail_path));
    if (!plain_mode()) length = path_name_start(mail_path);
    if (length + 2 > max_path) return true;  // refused as too long when the path is prepared
    char dir[max_path];
    std::memcpy(dir, mail_path, static_cast<size_t>(length));
    dir[length] = '\0';
    LockResult result = file_lock_wait(message_store.lock, length > 0 ? dir : ".", wait_seconds);
    if (result == LockResult::Busy) {
        post_busy(plain_mode() ? "Mail directory" : "Mailbox");
        return false;
    }
    if (result == LockResult::Gone) {
        char line[max_path + 32];
        std::snprintf(line, sizeof line, "%s (no such directory)", length > 0 ? dir : ".");
        post_status(StatusKind::FileError, line);
        return false;
    }
    // Without locks the run goes on, but leaves what another run may be using right now.
    if (result == LockResult::Unsupported) post_no_locks(length > 0 ? dir : ".");
    if (result == LockResult::Locked) {
        if (length > 0 && !is_separator(dir[length - 1])) {
            dir[length] = '/';
            dir[length + 1] = '\0';
        }
        // The mailbox first: cutting a killed run's entries off drops its journal; then
        // the journal puts in place the message files it counts, before the rest go.
        bool maildir = plain_mode() && is_maildir(dir);
        if (maildir) maildir_start();  // its names, which the journal may hold
        if (!plain_mode()) recover_mailbox();
        settle_uid_record(dir);
        remove_leftovers(dir);
        if (maildir) maildir_remove_leftovers(dir);
    }
    return true;
}

void unlock_mail_directory() {
    file_unlock(message_store.lock);
}

bool prepare_message_path() {
    MessageStore& s = message_store;
    s.name_offset = 0;
    s.stored_count = 0;
    s.pending = 0;
    s.mailbox_start = -1;
    s.sync_failed = false;
    s.created = false;
    s.path_fits = false;
    s.maildir = false;
    s.deferred = false;
    s.deferred_count = 0;
    const char* mail_path = options.mail_path;
    int length = static_cast<int>(std::strlen(mail_path));
    int position;
    int needed;  // characters of the longest path, with the terminator
    if (plain_mode()) {
        bool ends_in_separator = length > 0 && is_separator(mail_path[length - 1]);
        position = ends_in_separator ? length : length + 1;
    } else {
        position = path_name_start(mail_path);
    }
    needed = position + (temp_name_length > longest_name ? temp_name_length : longest_name) + 1;
    if (!plain_mode() && length + 1 > needed) needed = length + 1;
    if (plain_mode() && !delivering() && position + 1 <= max_path) {
        char dir[max_path];
        std::memcpy(dir, mail_path, static_cast<size_t>(position < length ? position : length));
        if (position > length) dir[length] = '/';
        dir[position] = '\0';
        s.maildir = is_maildir(dir);
        if (s.maildir) {
            maildir_start();
            needed = position + maildir_longest_name() + 1;
        }
    }
    if (needed > max_path) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    std::memcpy(s.path, mail_path, static_cast<size_t>(position < length ? position : length));
    if (position > length) s.path[length] = '\\';
    s.path[position] = '\0';
    s.name_position = position;
    s.path_fits = true;
    break_set_cleanup(keep_stored_messages);
    return true;
}

void format_message_name(int64_t n) {
    MessageStore& s = message_store;
    s.number = n;
    if (s.maildir) {
        // The counter of the unique name; time and process make it unique across runs.
        s.value = static_cast<uint32_t>(n + s.name_offset);
        maildir_name(s.path + s.name_position, max_path - s.name_position, "", 0, true, s.value);
        return;
    }
    s.value = static_cast<uint32_t>(static_cast<uint64_t>(start_time) * 16u +
                                    static_cast<uint64_t>(n - 1 + s.name_offset));
    // prepare_message_path made room for the longest name.
    std::snprintf(s.path + s.name_position, sizeof s.path - static_cast<size_t>(s.name_position),
                  "%08lx.%s", static_cast<unsigned long>(s.value), options.msg_ext);
}

bool create_message_file() {
    MessageStore& s = message_store;
    s.created = false;
    s.file_failed = false;
    s.deferred = false;
    if (delivering()) {
        s.created = start_delivery();
        return s.created;
    }
    if (!s.path_fits) return false;
    for (int i = 0; i < name_tries; ++i) {
        temporary_name(temp_path, s.value);
        // A taken temporary name shows as the exclusive create failing; only the final
        // name needs a look of its own.
        if (!file_exists(s.path)) {
            // A Maildir's reader expects LF line ends: the file is written unchanged.
            FileMode mode = s.maildir ? FileMode::CreateNewBinary : FileMode::CreateNewText;
            if (file_open(message_file, temp_path, mode)) {
                s.created = true;
                break_set_partial_file(temp_path);
                return true;
            }
            // Only a taken name is worth another try.
            if (!file_exists(temp_path)) return false;
        }
        ++s.name_offset;
        format_message_name(s.number);
    }
    return false;
}

bool create_temporary_file(File& file, char out[max_path]) {
    MessageStore& s = message_store;
    if (!s.path_fits) return false;
    // Far from the message names of this run, so that neither moves the other.
    uint32_t value = s.value ^ 0x80000000u;
    for (int i = 0; i < name_tries; ++i, ++value) {
        hidden_temporary_name(out, value);
        if (file_open(file, out, FileMode::CreateNewText)) return true;
        if (!file_exists(out)) return false;
    }
    return false;
}

bool finish_message_file(bool stored) {
    MessageStore& s = message_store;
    if (delivering()) {
        // Nothing more to report when the command did not start. A write that failed
        // means the command stopped reading: its exit status still decides.
        bool text_whole = stored || (s.file_failed && server_link.link_status == 0);
        DeliveryEnd end = s.created ? finish_delivery(text_whole) : DeliveryEnd::Failed;
        s.created = false;
        s.deferred = end == DeliveryEnd::Deferred;
        if (s.deferred) ++s.deferred_count;
        if (end != DeliveryEnd::Delivered) return false;
        // The command took the message: for the record it is stored like a mailbox entry.
        uid_record_note_entry();
        uid_mark_stored(s.number);
        ++s.stored_count;
        return true;
    }
    if (!file_is_open(message_file) || s.file_failed) {
        file_close(message_file);
        post_status(StatusKind::FileError, s.path);
        stored = false;
    } else if (stored && plain_mode() && !file_start_writeback(message_file)) {
        file_close(message_file);
        post_status(StatusKind::FileError, s.path);
        stored = false;
    } else if (!file_close(message_file) && stored) {
        post_status(StatusKind::FileError, s.path);
        stored = false;
    }
    break_set_partial_file(nullptr);
    if (!stored) {
        if (s.created) file_remove(temp_path);
    } else if (!plain_mode()) {
        file_remove(temp_path);
        uid_record_note_entry();
        uid_mark_stored(s.number);
    } else {
        // The batch takes it over; its name is taken until the batch is in place.
        uid_record_note_file(temp_path + s.name_position, s.path + s.name_position);
        uid_mark_stored(s.number);
        s.pending_values[s.pending++] = s.value;
        if (s.pending == store_batch_size && !sync_batch()) {
            s.sync_failed = true;
            stored = false;
        }
    }
    s.created = false;
    if (stored) ++s.stored_count;
    return stored;
}

bool sync_stored_messages() {
    MessageStore& s = message_store;
    if (s.sync_failed) return false;
    // What the delivery command took is its own to keep safe: only the record's journal
    // is synced.
    bool ok = delivering()   ? uid_record_mark_synced()
              : plain_mode() ? sync_batch()
                             : sync_mailbox_entries();
    if (!ok) s.sync_failed = true;
    return ok;
}

}  // namespace vk
