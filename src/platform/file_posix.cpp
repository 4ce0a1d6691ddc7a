// The file layer on a POSIX host: one 64 KiB block buffer per open file, the DOS text-mode
// translation (CR LF, byte 26), and the few path operations the program needs.
//
// The buffer keeps one invariant with the descriptor's own offset: while reading, the
// kernel offset is buffer_offset + fill; while writing, it is buffer_offset (the bytes
// in buffer[0..pos) are not written yet). Positions are always raw file offsets, so a
// recorded offset can be sought back to in either mode.
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

namespace vk {

namespace {

constexpr char text_end = 26;  // Ctrl-Z, the end-of-file mark of a DOS text file

// A raw write of this much or more is not copied into the buffer.
constexpr int direct_write_size = file_buffer_size / 2;

// open(2), again when a signal interrupts it.
int open_retrying(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// fsync(2), or fdatasync(2) where only the data must last, again after a signal.
bool sync_retrying(int fd, bool data_only) {
    int rc;
    do {
        rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Copies path with every '\' turned into '/'. False (ENAMETOOLONG) when it does not fit.
bool system_path(const char* path, char out[max_path]) {
    int i = 0;
    for (; path[i] != '\0'; ++i) {
        if (i == max_path - 1) {
            errno = ENAMETOOLONG;
            return false;
        }
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = '\0';
    return true;
}

// Once this much more of a file is written, the disk is told to start writing it out.
constexpr int64_t writeback_step = 4 << 20;

// Starts the writeback of what a large file has gained since the last start, without
// waiting for it: the disk works while the next bytes arrive, and the sync at the end
// of the file finds little left to do.
void start_writeback(File& file) {
#ifdef SYNC_FILE_RANGE_WRITE
    int64_t pending = file.buffer_offset - file.written_back;
    if (pending < writeback_step) return;
    ::sync_file_range(file.fd, file.written_back, pending, SYNC_FILE_RANGE_WRITE);
    file.written_back = file.buffer_offset;
#else
    (void)file;
#endif
}

// Writes the pending bytes. On failure the file is marked failed and the bytes dropped.
bool flush_buffer(File& file) {
    int done = 0;
    while (done < file.pos && !file.failed) {
        ssize_t n = ::write(file.fd, file.buffer + done, static_cast<size_t>(file.pos - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && file.pipe && delivery_wait_writable(file)) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            file.failed = true;
            break;
        }
        done += static_cast<int>(n);
    }
    file.buffer_offset += done;
    file.pos = 0;
    start_writeback(file);
    return !file.failed;
}

// While writing, fill stays 0, so pos >= fill sends every read through refill().

// Leaves write state, so that the buffer can hold bytes read from buffer_offset on.
bool end_writing(File& file) {
    if (!file.writing) return true;
    bool ok = flush_buffer(file);
    file.writing = false;
    file.pos = 0;
    file.fill = 0;
    return ok;
}

// Enters write state at the current position (the byte after the last one taken).
bool begin_writing(File& file) {
    if (file.writing) return true;
    if (file.fill > 0 || file.pos > 0) {
        int64_t here = file.buffer_offset + file.pos;
        if (::lseek(file.fd, here, SEEK_SET) < 0) {
            file.failed = true;
            return false;
        }
        file.buffer_offset = here;
    }
    file.pos = 0;
    file.fill = 0;
    file.writing = true;
    file.at_end = false;
    return true;
}

// Reads the next block. False at the end of the file or on a read error.
bool refill(File& file) {
    if (file.writing && !end_writing(file)) return false;
    if (file.at_end || file.fd < 0) return false;
    int64_t offset = file.buffer_offset;
    int fill = file.fill;
    file.buffer_offset += file.fill;
    file.pos = 0;
    file.fill = 0;
    for (;;) {
        ssize_t n = ::read(file.fd, file.buffer, sizeof file.buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) file.failed = true;
            file.at_end = true;
            if (n == 0 && file.keep_last_block) {
                // A read that finds the end writes nothing into the buffer.
                file.buffer_offset = offset;
                file.fill = fill;
                file.pos = fill;
            }
            return false;
        }
        file.fill = static_cast<int>(n);
        return true;
    }
}

// A File is reused: its old descriptor must not leak, and nothing of its last use may
// carry over into the next.
void reset_file(File& file) {
    if (file.fd >= 0) file_close(file);
    file.fd = -1;
    file.text = false;
    file.writing = false;
    file.at_end = false;
    file.failed = false;
    file.pass_text_end = false;
    file.keep_last_block = false;
    file.pipe = false;
    file.buffer_offset = 0;
    file.written_back = 0;
    file.pos = 0;
    file.fill = 0;
}

// file_open with extra open(2) flags.
bool open_with(File& file, const char* path, FileMode mode, int extra_flags) {
    reset_file(file);
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    char name[max_path];
    if (!system_path(path, name)) return false;

    int flags = O_CLOEXEC | extra_flags;
    switch (mode) {
        case FileMode::ReadText:
        case FileMode::ReadBinary:
            flags |= O_RDONLY;
            break;
        case FileMode::AppendText:
        case FileMode::AppendBinary:
            flags |= O_WRONLY | O_APPEND | O_CREAT;
            break;
        case FileMode::CreateText:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case FileMode::CreateNewText:
        case FileMode::CreateNewBinary:
            // O_EXCL alone already refuses a symlink; O_NOFOLLOW says so.
            flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        case FileMode::UpdateBinary:
            flags |= O_RDWR;
            break;
    }
    int fd = open_retrying(name, flags, 0600);
    if (fd < 0) return false;

    file.fd = fd;
    file.text = mode != FileMode::ReadBinary && mode != FileMode::AppendBinary &&
                mode != FileMode::UpdateBinary && mode != FileMode::CreateNewBinary;
    if (mode == FileMode::AppendText || mode == FileMode::AppendBinary) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        file.buffer_offset = end < 0 ? 0 : end;
        file.writing = true;
    }
    file.written_back = file.buffer_offset;
    return true;
}

}  // namespace

bool file_open(File& file, const char* path, FileMode mode) {
    return open_with(file, path, mode, 0);
}

bool file_open_regular(File& file, const char* path, FileMode mode) {
    // O_NONBLOCK: opening a FIFO would wait for a writer for ever.
    if (!open_with(file, path, mode, O_NOFOLLOW | O_NONBLOCK)) return false;
    struct stat info;
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(file.fd);
        file.fd = -1;
        errno = EINVAL;
        return false;
    }
    // A regular file never blocks; the flag is dropped only so that nothing later sees it.
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool file_is_private(const File& file) {
    struct stat info;
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool file_close(File& file) {
    if (file.fd < 0) return true;
    bool ok = !file.writing || flush_buffer(file);
    if (::close(file.fd) != 0 && errno != EINTR) ok = false;
    ok = ok && !file.failed;
    file.fd = -1;
    file.writing = false;
    file.pos = 0;
    file.fill = 0;
    return ok;
}

void file_drop(File& file) {
    if (file.fd < 0) return;
    ::close(file.fd);
    file.fd = -1;
    file.writing = false;
    file.pos = 0;
    file.fill = 0;
}

void file_attach_pipe(File& file, int fd) {
    reset_file(file);
    file.fd = fd;
    file.writing = true;
    file.pipe = true;
}

bool file_is_open(const File& file) {
    return file.fd >= 0;
}

int file_getc_slow(File& file) {
    for (;;) {
        if (file.pos >= file.fill) {
            if (!refill(file)) return -1;
        }
        unsigned char c = static_cast<unsigned char>(file.buffer[file.pos]);
        if (file.text) {
            if (c == '\r') {
                ++file.pos;
                continue;
            }
            if (c == text_end && file.pass_text_end) {
                ++file.pos;
                continue;
            }
            if (c == text_end) {
                // Left unread, so that the position stays at the mark.
                file.at_end = true;
                return -1;
            }
        }
        ++file.pos;
        return c;
    }
}

int file_read(File& file, char* buffer, int count) {
    int done = 0;
    if (file.text) {
        while (done < count) {
            int c = file_getc(file);
            if (c < 0) break;
            buffer[done++] = static_cast<char>(c);
        }
        return done;
    }
    while (done < count) {
        if (file.pos >= file.fill) {
            if (!refill(file)) break;
        }
        int take = file.fill - file.pos;
        if (take > count - done) take = count - done;
        std::memcpy(buffer + done, file.buffer + file.pos, static_cast<size_t>(take));
        file.pos += take;
        done += take;
    }
    return done;
}

bool file_write(File& file, const char* bytes, int count) {
    if (file.fd < 0 || file.failed) return false;
    if (!begin_writing(file)) return false;
    constexpr int size = file_buffer_size;
    if (!file.text) {
        int done = 0;
        while (done < count) {
            if (file.pos == size && !flush_buffer(file)) return false;
            int take = size - file.pos;
            if (take > count - done) take = count - done;
            std::memcpy(file.buffer + file.pos, bytes + done, static_cast<size_t>(take));
            file.pos += take;
            done += take;
        }
        return true;
    }
    // Copy the runs between line feeds whole; each LF becomes CR LF.
    int done = 0;
    while (done < count) {
        // Room for CR LF, so a line end is never split across two blocks.
        if (file.pos >= size - 2 && !flush_buffer(file)) return false;
        int room = size - 2 - file.pos;
        int take = count - done < room ? count - done : room;
        const char* lf =
            static_cast<const char*>(std::memchr(bytes + done, '\n', static_cast<size_t>(take)));
        int run = lf != nullptr ? static_cast<int>(lf - (bytes + done)) : take;
        std::memcpy(file.buffer + file.pos, bytes + done, static_cast<size_t>(run));
        file.pos += run;
        done += run;
        if (lf != nullptr) {
            file.buffer[file.pos++] = '\r';
            file.buffer[file.pos++] = '\n';
            ++done;
        }
    }
    return true;
}

bool file_write_raw(File& file, const char* bytes, int count) {
    if (file.fd < 0 || file.failed) return false;
    if (!begin_writing(file)) return false;
    if (count <= 0) return true;
    // Small blocks are gathered, so a small message still costs one write(2); a large one
    // goes out at once behind what is buffered, without a copy.
    if (count < direct_write_size && count <= file_buffer_size - file.pos) {
        std::memcpy(file.buffer + file.pos, bytes, static_cast<size_t>(count));
        file.pos += count;
        return true;
    }
    // The buffered bytes and the new ones in one writev(2): no copy of a large block. The
    // write ends at a block boundary of the file and the rest (less than a block) waits in
    // the buffer: the page cache takes whole aligned blocks for about half the system time
    // of the same bytes at odd offsets.
    int64_t head = file.pos;
    int64_t keep = file.pipe ? 0 : (file.buffer_offset + head + count) % file_buffer_size;
    if (keep > count) keep = 0;  // no boundary among the new bytes
    int64_t total = head + count - keep;
    int64_t done = 0;
    while (done < total) {
        iovec parts[2];
        int used = 0;
        if (done < head) {
            parts[used++] = {file.buffer + done, static_cast<size_t>(head - done)};
            if (total > head)
                parts[used++] = {const_cast<char*>(bytes), static_cast<size_t>(total - head)};
        } else {
            parts[used++] = {const_cast<char*>(bytes + (done - head)),
                             static_cast<size_t>(total - done)};
        }
        ssize_t n = ::writev(file.fd, parts, used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && file.pipe && delivery_wait_writable(file)) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            file.failed = true;
            break;
        }
        done += n;
    }
    file.buffer_offset += done;
    file.pos = 0;
    if (!file.failed && keep > 0) {
        std::memcpy(file.buffer, bytes + (count - keep), static_cast<size_t>(keep));
        file.pos = static_cast<int>(keep);
    }
    start_writeback(file);
    return !file.failed;
}

bool file_puts(File& file, const char* text) {
    return file_write(file, text, static_cast<int>(std::strlen(text)));
}

bool file_flush(File& file) {
    if (file.fd < 0) return false;
    return (!file.writing || flush_buffer(file)) && !file.failed;
}

bool file_sync(File& file) {
    if (file.fd < 0) return false;
    if (file.writing && !flush_buffer(file)) return false;
    if (!sync_retrying(file.fd, false)) file.failed = true;
    return !file.failed;
}

void file_pass_text_end(File& file) {
    file.pass_text_end = true;
}

void file_keep_last_block(File& file) {
    file.keep_last_block = true;
}

bool file_truncate(File& file, int64_t size) {
    if (file.fd < 0 || size < 0) return false;
    // The buffered bytes lie beyond the cut, or would land there.
    file.pos = 0;
    file.fill = 0;
    file.at_end = false;
    int rc;
    do {
        rc = ::ftruncate(file.fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    file.buffer_offset = size;
    return ::lseek(file.fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool file_truncate_path(const char* path, int64_t size) {
    char name[max_path];
    if (path == nullptr || size < 0 || !system_path(path, name)) return false;
    int rc;
    do {
        rc = ::truncate(name, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 && file_sync_path(path);
}

bool file_identity(const File& file, uint64_t& device, uint64_t& inode) {
    struct stat info;
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return false;
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
    return true;
}

bool file_rewind(File& file) {
    return file_seek(file, 0);
}

bool file_seek(File& file, int64_t offset) {
    if (file.fd < 0 || offset < 0) return false;
    if (file.writing) {
        if (!flush_buffer(file)) return false;
        file.writing = false;
    } else if (offset >= file.buffer_offset && offset <= file.buffer_offset + file.fill) {
        // Seeking back to a recorded line usually stays inside the block in hand.
        file.pos = static_cast<int>(offset - file.buffer_offset);
        file.at_end = false;
        return true;
    }
    if (::lseek(file.fd, offset, SEEK_SET) < 0) return false;
    file.buffer_offset = offset;
    file.pos = 0;
    file.fill = 0;
    file.at_end = false;
    return true;
}

int64_t file_tell(File& file) {
    return file.buffer_offset + file.pos;
}

namespace {

// True when the file (or directory) at fd carries an attribute that forbids removing
// names from it or it from its directory. Where the file system keeps no such flags, none.
bool removal_forbidden_by_flags(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#elif defined(UF_IMMUTABLE)
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    return (info.st_flags & (UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND)) != 0;
#else
    (void)fd;
    return false;
#endif
}

}  // namespace

bool file_look_directory(const char* path, DirectoryRights& rights) {
    rights = DirectoryRights{};
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    char* slash = std::strrchr(name, '/');
    char dir[max_path];
    if (slash == nullptr) {
        std::memcpy(dir, ".", 2);
    } else if (slash == name) {
        std::memcpy(dir, "/", 2);
    } else {
        std::memcpy(dir, name, static_cast<size_t>(slash - name));
        dir[slash - name] = '\0';
    }
    // AT_EACCESS: the rights of the user the program runs as. EROFS shows here as well.
    if (::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) return false;
    int dir_fd = open_retrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    struct stat dir_info;
    bool ok = ::fstat(dir_fd, &dir_info) == 0 && !removal_forbidden_by_flags(dir_fd);
    ::close(dir_fd);
    if (!ok) return false;
    uid_t me = ::geteuid();
    rights.user = static_cast<uint32_t>(me);
    // The sticky bit: only the file's or the directory's owner (or root) removes a name.
    rights.owners_only = (dir_info.st_mode & S_ISVTX) != 0 && me != 0 && dir_info.st_uid != me;
    rights.may_remove = true;
    return true;
}

bool file_removable_in(const char* path, const DirectoryRights& rights) {
    char name[max_path];
    if (!rights.may_remove || path == nullptr || !system_path(path, name)) return false;
    struct stat info;
    if (::lstat(name, &info) != 0) return false;
    if (rights.owners_only && info.st_uid != rights.user) return false;
    if (!S_ISREG(info.st_mode)) return true;
    int fd = open_retrying(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return true;  // unreadable, but its name can still go
    bool forbidden = removal_forbidden_by_flags(fd);
    ::close(fd);
    return !forbidden;
}

bool file_removable(const char* path) {
    DirectoryRights rights;
    return file_look_directory(path, rights) && file_removable_in(path, rights);
}

bool file_lock_removable(const FileLock& lock, const DirectoryRights& rights) {
    if (!rights.may_remove || lock.fd < 0) return false;
    if (rights.owners_only && lock.owner != rights.user) return false;
    // Only a regular file's own descriptor is asked for its attributes.
    return !lock.regular || !removal_forbidden_by_flags(lock.fd);
}

bool file_open_locked(File& file, FileLock& lock, const char* path) {
    reset_file(file);
    char name[max_path];
    struct stat named;
    if (lock.fd < 0 || !lock.regular || path == nullptr || !system_path(path, name) ||
        ::lstat(name, &named) != 0 || static_cast<uint64_t>(named.st_dev) != lock.device ||
        static_cast<uint64_t>(named.st_ino) != lock.inode) {
        errno = EINVAL;
        return false;
    }
    int fd = ::fcntl(lock.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    // The position is the lock's too, and an earlier File of the lock may have moved it.
    if (lock.read && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return false;
    }
    lock.read = true;
    file.fd = fd;
    return true;
}

bool file_remove(const char* path) {
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    return ::unlink(name) == 0;
}

bool file_replace(const char* from, const char* to) {
    char old_name[max_path];
    char new_name[max_path];
    if (from == nullptr || to == nullptr) return false;
    if (!system_path(from, old_name) || !system_path(to, new_name)) return false;
    return ::rename(old_name, new_name) == 0;
}

bool file_replace_durably(const char* from, const char* to) {
    char old_name[max_path];
    char new_name[max_path];
    if (from == nullptr || to == nullptr) return false;
    if (!system_path(from, old_name) || !system_path(to, new_name)) return false;
    struct stat replaced {};
    if (::stat(new_name, &replaced) != 0) return false;
    int fd = open_retrying(old_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // The mode first, so that the sync makes it durable with the data.
    bool ok = ::fchmod(fd, replaced.st_mode & 07777) == 0;
    ok = sync_retrying(fd, false) && ok;
    ::close(fd);
    return ok && ::rename(old_name, new_name) == 0;
}

bool file_rename_new(const char* from, const char* to) {
    char old_name[max_path];
    char new_name[max_path];
    if (from == nullptr || to == nullptr) return false;
    if (!system_path(from, old_name) || !system_path(to, new_name)) return false;
    if (::renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // The file system cannot rename without replacing: link(2) refuses an existing name
    // just as well, and the old name goes only once the new one holds the file.
    if (::link(old_name, new_name) != 0) return false;
    ::unlink(old_name);
    return true;
}

bool file_exists(const char* path) {
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    struct stat info;
    return ::lstat(name, &info) == 0;
}

bool file_is_directory(const char* path) {
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    struct stat info;
    return ::stat(name, &info) == 0 && S_ISDIR(info.st_mode);
}

bool file_start_writeback(File& file) {
    if (!file_flush(file)) return false;
        // Only a hint: where the call is missing, the later sync does all the work.
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(file.fd, file.written_back, 0, SYNC_FILE_RANGE_WRITE);
    file.written_back = file.buffer_offset;
#endif
    return true;
}

bool file_sync_path(const char* path) {
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    int fd = open_retrying(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = sync_retrying(fd, true);
    return (::close(fd) == 0 || errno == EINTR) && ok;
}

bool file_sync_directory_of(const char* path) {
    char name[max_path];
    if (path == nullptr || !system_path(path, name)) return false;
    char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        name[0] = '.';
        name[1] = '\0';
    } else if (slash == name) {
        name[1] = '\0';  // the root directory
    } else {
        *slash = '\0';
    }
    int fd = open_retrying(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = sync_retrying(fd, false);
    ::close(fd);
    return ok;
}

}  // namespace vk
