// Files in text or binary mode, through one small buffered layer.
//
// Text mode is the DOS text file that this program's mail files, mailbox and log are
// kept as, on every host: a text-mode write stores each LF as CR LF;
// a text-mode read drops every CR and ends at the first byte 26. Binary mode passes
// bytes unchanged. Other code knows only that a text file holds a line end as CR LF,
// for the lines it writes with file_write_raw.
// Paths may use '/' or '\' as separator; a '\' is handed to the system as '/'.
// New files are created with mode 0600 (mail is private); an existing file keeps its mode.
#pragma once

#include <cstdint>

namespace vk {

// Path buffers hold this many characters with the terminator (the host's PATH_MAX).
constexpr int max_path = 4096;

// Where the file name of path begins: after its last '/' or '\' (0 when it has none).
inline int path_name_start(const char* path) {
    int start = 0;
    for (int i = 0; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\') start = i + 1;
    return start;
}

enum class FileMode {
    ReadText,         // existing file, read as text
    ReadBinary,       // existing file, read unchanged
    AppendText,       // append as text, created when missing
    AppendBinary,     // append unchanged, created when missing
    CreateText,       // create or truncate, read and write as text ("w+")
    CreateNewText,    // create a file that must not exist yet (O_EXCL), read and write as text
    CreateNewBinary,  // the same, bytes unchanged (a Maildir message: LF line ends)
    UpdateBinary,     // existing file, read and written unchanged (no create, no append)
};

// Block size of a file's buffer: large enough that reading or writing a file costs
// one system call per 64 KiB, small enough that the few open files stay cheap.
constexpr int file_buffer_size = 65536;

struct File {
    int fd = -1;                   // the open descriptor, -1 when closed
    bool text = false;             // text-mode translation applies
    bool writing = false;          // the buffer holds bytes to write (else bytes read)
    bool at_end = false;           // end of file (or a byte 26 in text mode) reached
    bool failed = false;           // a write or read failed; sticky until closed
    bool pass_text_end = false;    // text mode: a byte 26 is dropped, not the end (see below)
    bool keep_last_block = false;  // a read that finds the end keeps the block (see below)
    bool pipe = false;             // a pipe to the delivery command: a full one is waited on
    int64_t buffer_offset = 0;     // file offset of buffer[0]
    int64_t written_back = 0;      // bytes before this offset are on their way to the disk
    int pos = 0;                   // next byte to take from (or put into) the buffer
    int fill = 0;                  // bytes held when reading
    char buffer[file_buffer_size];
};

// Opens path in the mode given. Returns true when open; false (errno kept) when not.
bool file_open(File& file, const char* path, FileMode mode);
// Opens path as file_open does, but only a regular file: a symlink at its last component
// is not followed, and a FIFO or a device is neither waited on nor kept. For files in a
// directory that others may write. False (errno ELOOP, or EINVAL for no regular file)
// when not open.
bool file_open_regular(File& file, const char* path, FileMode mode);
// True when the open file is a regular file with one name, owned by the user the program
// runs as, that nobody else may write: a file no other user can have written or put there.
bool file_is_private(const File& file);
// Writes out what is buffered and closes. Returns false when a write or the close failed.
bool file_close(File& file);
// Closes file without writing what is buffered.
void file_drop(File& file);
// For the host layer (process.h): makes file a File that writes bytes unchanged into the
// non-blocking pipe descriptor fd, waiting while the pipe is full.
void file_attach_pipe(File& file, int fd);
bool file_is_open(const File& file);

// Next byte (0..255), or -1 at the end of the file or on a read error.
// Text mode drops CR and ends at byte 26. Inline: byte loops call it for every byte,
// and a plain byte already in the buffer costs no call.
int file_getc_slow(File& file);  // the rest: refills, and the text-mode bytes CR and 26
inline int file_getc(File& file) {
    if (file.pos < file.fill) {
        unsigned char c = static_cast<unsigned char>(file.buffer[file.pos]);
        if (!file.text || (c != '\r' && c != 26)) {
            ++file.pos;
            return c;
        }
    }
    return file_getc_slow(file);
}
// Reads up to count bytes; returns how many (0 at the end).
int file_read(File& file, char* buffer, int count);

// For readers that take many bytes at a time: points bytes at what is buffered for
// reading from the read position on, as stored (no text-mode translation, nothing read
// from the disk), and returns its length (0 when nothing is). file_consume then takes
// count of those bytes as read; file_getc refills.
inline int file_peek(const File& file, const char*& bytes) {
    bytes = file.buffer + file.pos;
    return file.fill > file.pos ? file.fill - file.pos : 0;
}
inline void file_consume(File& file, int count) {
    file.pos += count;
}
inline bool file_is_text(const File& file) {
    return file.text;
}
// Bytes written into the buffer and not yet handed to the system.
inline int file_buffered(const File& file) {
    return file.writing ? file.pos : 0;
}

// Writes count bytes (text mode stores LF as CR LF). Returns false once a write failed.
bool file_write(File& file, const char* bytes, int count);
bool file_puts(File& file, const char* text);
// Writes count bytes unchanged, also in text mode (bytes whose line ends already stand
// as the file stores them). Half a buffer or more, or bytes that do not fit behind the
// buffered ones, go out with them in one system call, without a copy, up to the last
// block boundary of the file among them; the bytes past it (less than a block) stay
// buffered. Returns false once a write failed.
bool file_write_raw(File& file, const char* bytes, int count);
// Writes out what is buffered. Returns false once a write failed.
bool file_flush(File& file);
// Writes out the buffer and forces the file's data to stable storage (fsync).
bool file_sync(File& file);

// From now until the file is closed, a text-mode read drops a byte 26 as it drops a CR,
// instead of ending there: for copying a file that this program wrote itself whole.
void file_pass_text_end(File& file);

// From now until the file is closed, a read that finds the end of the file keeps the
// block in hand, so that a seek back into it reads nothing again: for a file that no
// other descriptor of this program changes meanwhile (a queue file read twice, once for
// a look at its text and once to send it).
void file_keep_last_block(File& file);

// Drops what is buffered for writing and cuts the file back to size bytes (ftruncate).
// Returns false when the cut failed.
bool file_truncate(File& file, int64_t size);
// Cuts the file at path back to size bytes (truncate(2)) and forces it to stable storage.
bool file_truncate_path(const char* path, int64_t size);
// The file's identity on this host (device and inode), to tell whether a path still
// names the same file later. False when the file is not open.
bool file_identity(const File& file, uint64_t& device, uint64_t& inode);

// Positions: byte offsets of the file itself (exact in binary mode).
bool file_rewind(File& file);
bool file_seek(File& file, int64_t offset);
int64_t file_tell(File& file);

// What this user may do to remove names from one directory, looked at once for many of
// its files (file_removable_in, file_lock_removable).
struct DirectoryRights {
    bool may_remove = false;   // write and search access, on a writable file system, and
                               // the directory neither immutable nor append-only
    bool owners_only = false;  // sticky, and neither this user's nor is the user root:
                               // only names of this user's may go
    uint32_t user = 0;         // the user the program runs as
};
// Looks at the directory that holds path, as things stand, into rights. False (rights
// then allow nothing) when it cannot be looked at or allows no removal.
bool file_look_directory(const char* path, DirectoryRights& rights);
// True when this user may delete the file at path by the directory's rights: they allow
// it (for a sticky directory, the name is this user's), and the file is not immutable
// or append-only. For a file that must be deleted once its work is done, checked before.
bool file_removable_in(const char* path, const DirectoryRights& rights);
// Both at once, as things stand.
bool file_removable(const char* path);
// Removes a file; true when it is gone.
bool file_remove(const char* path);
// Renames from over to, replacing to atomically (rename(2)).
bool file_replace(const char* from, const char* to);
// Makes from durable and puts it in the place of to: forces its data to stable storage,
// gives it the permission bits of to, and renames it over to. False (from left as it
// was) when to is gone or a step fails.
bool file_replace_durably(const char* from, const char* to);
// Renames from to to only when to does not exist yet (never overwrites).
bool file_rename_new(const char* from, const char* to);
// True when a file (of any kind) exists at path.
bool file_exists(const char* path);
// True when path names a directory (a symbolic link to one counts).
bool file_is_directory(const char* path);
// Writes out the buffer and asks the system to start writing the file's data to the disk
// now, without waiting: a later sync of many such files then finds little left to do.
bool file_start_writeback(File& file);
// Forces the data of the file at path to stable storage (fdatasync), whoever wrote it.
bool file_sync_path(const char* path);
// Forces the directory that holds path to stable storage, so that new names survive.
bool file_sync_directory_of(const char* path);

}  // namespace vk
