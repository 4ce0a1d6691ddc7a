// The UUPC mailbox: one entry per message, behind a "From " line, closed by a "." line.
//
// Entries are appended without a sync of their own; the mailbox is synced once, before
// QUIT. Until then a small note beside the mailbox (".NAME.voskel-mailbox.len" beside
// mailbox NAME) records its size before the phase's first entry, its identity and the
// phase's "From " line, so that the next run can cut off what a killed run left: every
// message of such a phase is still on the server, and comes again.
#include "pop3/mailbox.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "codec/date_stamp.h"
#include "codec/line_reader.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "pop3/message_store.h"
#include "pop3/uid_record.h"
#include "session/options.h"
#include "session/session.h"
#include "session/status.h"

namespace vk {

namespace {

File mailbox_file;  // static: a File holds its 64 KiB buffer
File note_file;     // the note of the phase's first entry (static, as above)

// The note is named after its mailbox ('.', the mailbox's name, note_suffix), so that
// mailboxes sharing a directory keep apart. Earlier versions kept one note of the name
// shared_note_name for the whole directory.
constexpr char note_suffix[] = ".voskel-mailbox.len";
constexpr char shared_note_name[] = ".voskel-mailbox.len";

// The mailbox's note: its directory, '.', its name, note_suffix. False when it does not fit.
bool note_path(char out[max_path]) {
    const char* mail_path = options.mail_path;
    int n = std::snprintf(out, max_path, "%.*s.%s%s", path_name_start(mail_path), mail_path,
                          mail_path + path_name_start(mail_path), note_suffix);
    return n > 0 && n < max_path;
}

// The note of an earlier version, shared by the directory. False when it does not fit.
bool shared_note_path(char out[max_path]) {
    const char* mail_path = options.mail_path;
    int n = std::snprintf(out, max_path, "%.*s%s", path_name_start(mail_path), mail_path,
                          shared_note_name);
    return n > 0 && n < max_path;
}

// The "From " line of this run's entries, without its line end.
const char* from_line(char out[line_buffer_size]) {
    char stamp[64];
    std::snprintf(out, line_buffer_size, "From %s %s", options.pop_host,
                  format_date_stamp(stamp, start_time));
    return out;
}

// Writes the note for an entry at size of the open mailbox, on the disk before the
// entry's first byte. Written whole under a temporary name and renamed into place, so
// that nothing planted at the note's name (a symlink) is ever opened for writing. False
// when it could not be written.
bool write_note(int64_t size) {
    char path[max_path];
    char temp[max_path];
    uint64_t device = 0;
    uint64_t inode = 0;
    if (!note_path(path) || !file_identity(mailbox_file, device, inode)) return false;
    char line[line_buffer_size];
    char text[line_buffer_size + 64];
    std::snprintf(text, sizeof text, "%" PRId64 " %" PRIu64 " %" PRIu64 " %s\n", size, device,
                  inode, from_line(line));
    if (!create_temporary_file(note_file, temp)) return false;
    bool ok = file_puts(note_file, text) && file_sync(note_file);
    ok = file_close(note_file) && ok;
    ok = ok && file_replace(temp, path);
    if (!ok) {
        file_remove(temp);
        return false;
    }
    return file_sync_directory_of(path);
}

void remove_note() {
    char path[max_path];
    if (note_path(path) && file_remove(path)) file_sync_directory_of(path);
}

// True when everything from offset on in the mailbox is entries of the noted phase:
// it begins with the noted "From " line, and no other line there begins with "From "
// (the program puts a '>' before every such line of a message).
bool only_noted_entries(File& mailbox, int64_t offset, const char* noted_from) {
    if (!file_seek(mailbox, offset)) return false;
    char line[line_buffer_size];
    size_t from_length = std::strlen(noted_from);
    bool at_line_start = true;
    bool first = true;
    int length;
    while ((length = read_text_line_n(line, sizeof line, mailbox)) > 0) {
        bool ours = static_cast<size_t>(length) == from_length + 1 &&
                    std::memcmp(line, noted_from, from_length) == 0 && line[from_length] == '\n';
        if (first && !ours) return false;
        if (at_line_start && std::strncmp(line, "From ", 5) == 0 && !ours) return false;
        at_line_start = line[length - 1] == '\n';
        first = false;
    }
    return !first && !mailbox.failed;  // nothing behind offset: nothing to cut
}

// Copies the rewound message file into the open mailbox. False when a write or the read
// back failed.
bool copy_entry() {
    bool ok = file_puts(mailbox_file, "From ");
    ok = ok && file_puts(mailbox_file, options.pop_host);
    ok = ok && file_puts(mailbox_file, " ");
    char stamp[64];
    ok = ok && file_puts(mailbox_file, format_date_stamp(stamp, start_time));
    ok = ok && file_puts(mailbox_file, "\n");

    // Read back as text, CRs dropped. A byte 26 is only left out: the message goes on
    // behind it. Only a piece that begins a line can begin a "From " line.
    bool at_line_start = true;
    int length;
    char line[line_buffer_size];
    while (ok && (length = read_text_line_n(line, sizeof line, message_file)) > 0) {
        if (at_line_start && std::strncmp(line, "From ", 5) == 0) {
            ok = file_puts(mailbox_file, ">");
        }
        ok = ok && file_write(mailbox_file, line, length);
        at_line_start = line[length - 1] == '\n';
    }
    ok = ok && !message_file.failed;
    // The closing dot must stand on a line of its own, or the entry would run on.
    if (!at_line_start) ok = ok && file_puts(mailbox_file, "\n");
    ok = ok && file_puts(mailbox_file, ".\n");
    return ok && file_flush(mailbox_file);
}

// Reads the note at path into text. False when it is not a note that this user's own run
// wrote: no regular file of this user, one that others may write, or no note at all.
bool read_trusted_note(const char* path, char* text, int size) {
    if (!file_open_regular(note_file, path, FileMode::ReadText)) return false;
    bool trusted = file_is_private(note_file);
    int length = read_text_line_n(text, size, note_file);
    file_close(note_file);
    if (length <= 0 || text[length - 1] != '\n') return false;
    text[length - 1] = '\0';
    return trusted;
}

struct Note {
    long long size = -1;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const char* from = nullptr;  // the noted "From " line, inside the note's text
};

bool parse_note(char* text, Note& note) {
    int from_at = 0;
    bool parsed = std::sscanf(text, "%lld %llu %llu %n", &note.size, &note.device, &note.inode,
                              &from_at) == 3 &&
                  from_at > 0 && note.size >= 0 && std::strncmp(text + from_at, "From ", 5) == 0;
    note.from = text + from_at;
    return parsed;
}

void remove_note_at(const char* path, const char* why) {
    if (file_remove(path)) {
        file_sync_directory_of(path);
        post_note(why, path);
    }
}

// Cuts off what a killed run appended behind its note at path, when the note can be
// trusted, the mailbox is still the file it names, and nothing but that run's entries
// follows; the note goes either way. A shared note (of an earlier version) that names
// another file belongs to that file's mailbox, and is left to it.
// The directory part of path, with its separator ("" for the current directory), in
// mailbox_dir.
char mailbox_dir[max_path];
const char* mailbox_directory(const char* path) {
    int n = path_name_start(path);
    std::memcpy(mailbox_dir, path, static_cast<size_t>(n));
    mailbox_dir[n] = '\0';
    return mailbox_dir;
}

void recover_from_note(const char* path, bool shared) {
    if (!file_exists(path)) return;
    char text[line_buffer_size + 64];
    Note note;
    if (!read_trusted_note(path, text, sizeof text) || !parse_note(text, note)) {
        // Whoever wrote it, it is not ours to act on.
        remove_note_at(path, " Removed untrusted file: ");
        return;
    }
    // The cut is made through the very file checked, never by the path again.
    const char* mail_path = options.mail_path;
    bool same = false;
    bool cut = false;
    if (file_open(mailbox_file, mail_path, FileMode::UpdateBinary)) {
        uint64_t d = 0;
        uint64_t i = 0;
        same = file_identity(mailbox_file, d, i) && d == note.device && i == note.inode;
        cut = same && only_noted_entries(mailbox_file, note.size, note.from);
        // The ids of entries cut off must not stay counted: every journal of the
        // directory goes first (a duplicate at worst for another account's).
        if (cut) discard_uid_journals(mailbox_directory(mail_path));
        cut = cut && file_truncate(mailbox_file, note.size) && file_sync(mailbox_file);
        file_close(mailbox_file);
    }
    if (cut) post_note(" Removed unfinished entries of a killed run: ", mail_path);
    if (shared && !same) return;
    remove_note_at(path, " Removed leftover file: ");
}

}  // namespace

bool append_mailbox_entry() {
    // A message file that failed (a write, its last bytes, the rewind) gives no entry at
    // all; finish_message_file reports it.
    if (!file_rewind(message_file) || message_file.failed) {
        message_store.file_failed = true;
        return false;
    }
    file_pass_text_end(message_file);
    const char* mail_path = options.mail_path;
    if (!file_open(mailbox_file, mail_path, FileMode::AppendText)) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    // An entry that fails part-way is cut off again, so the mailbox is as it was and the
    // next entry does not run on from a fragment.
    int64_t size_before = file_tell(mailbox_file);
    MessageStore& s = message_store;
    bool first = s.mailbox_start < 0;
    bool ok = !first || write_note(size_before);
    if (ok && first) s.mailbox_start = size_before;
    ok = ok && copy_entry();
    if (!ok) file_truncate(mailbox_file, size_before);
    ok = file_close(mailbox_file) && ok;
    if (!ok) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    return true;
}

bool sync_mailbox_entries() {
    MessageStore& s = message_store;
    if (s.mailbox_start < 0) return true;
    const char* mail_path = options.mail_path;
    if (!file_sync_path(mail_path) || !file_sync_directory_of(mail_path)) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    // Only now are the entries safe, and the record may count them: before the note goes,
    // so that no entry is safe and uncounted. After QUIT the server no longer holds these
    // messages.
    uid_record_mark_synced();
    remove_note();
    s.mailbox_start = -1;
    return true;
}

void recover_mailbox() {
    char path[max_path];
    if (note_path(path)) recover_from_note(path, false);
    if (shared_note_path(path)) recover_from_note(path, true);
}

}  // namespace vk
