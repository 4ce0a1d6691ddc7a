// Advisory file locks on a POSIX host: flock(2) on a descriptor of the file itself.
#include "platform/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/host.h"
#include "platform/stack_internal.h"

namespace vk {

namespace {

bool host_path(const char* path, char out[max_path]) {
    int i = 0;
    for (; path[i] != '\0'; ++i) {
        if (i == max_path - 1) return false;
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = '\0';
    return true;
}

}  // namespace

LockResult file_lock(FileLock& lock, const char* path) {
    file_unlock(lock);
    char name[max_path];
    if (path == nullptr || !host_path(path, name)) return LockResult::Failed;
    int fd;
    do {
        // Non-blocking: a FIFO put at the path since the search must not hold the run.
        fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? LockResult::Gone : LockResult::Failed;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Without locks the file is still held open, so that what is read later can be told
    // to be this very file.
    bool unsupported = rc != 0 && errno == ENOLCK;
    if (rc != 0 && !unsupported) {
        int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
    }
    // The holder before us may have deleted the file or renamed another over it after
    // our open: then the lock is on a file that no longer stands at the path. The name
    // itself is looked at too: only a regular file named by the path itself, no symlink,
    // may later be read through the lock.
    struct stat held {};
    struct stat named {};
    LockResult result = unsupported ? LockResult::Unsupported : LockResult::Locked;
    bool link = false;
    uint32_t owner = 0;
    if (::fstat(fd, &held) != 0) {
        result = LockResult::Failed;
    } else if (::lstat(name, &named) != 0) {
        result = errno == ENOENT || errno == ENOTDIR ? LockResult::Gone : LockResult::Failed;
    } else {
        owner = static_cast<uint32_t>(named.st_uid);
        link = S_ISLNK(named.st_mode);
        if (link && ::stat(name, &named) != 0) {
            result = errno == ENOENT || errno == ENOTDIR ? LockResult::Gone : LockResult::Failed;
        } else if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            result = LockResult::Gone;
        }
    }
    if (result != LockResult::Locked && result != LockResult::Unsupported) {
        ::close(fd);
        return result;
    }
    lock.fd = fd;
    lock.regular = !link && S_ISREG(held.st_mode);
    lock.owner = owner;
    lock.device = static_cast<uint64_t>(held.st_dev);
    lock.inode = static_cast<uint64_t>(held.st_ino);
    return result;
}

LockResult file_lock_wait(FileLock& lock, const char* path, int wait_seconds) {
    // Pause between two tries: short enough that a waiting run follows soon after the
    // holder, long enough to cost no CPU to speak of.
    constexpr int retry_ms = 20;
    int64_t until = stack_now_ms() + static_cast<int64_t>(wait_seconds) * 1000;
    for (;;) {
        LockResult result = file_lock(lock, path);
        if (result != LockResult::Busy || stack_now_ms() >= until) return result;
        ::poll(nullptr, 0, retry_ms);
        break_act();
    }
}

bool file_lock_is_on(const FileLock& lock, const File& file) {
    struct stat held {};
    struct stat opened {};
    return lock.fd >= 0 && file.fd >= 0 && ::fstat(lock.fd, &held) == 0 &&
           ::fstat(file.fd, &opened) == 0 && held.st_dev == opened.st_dev &&
           held.st_ino == opened.st_ino;
}

void file_unlock(FileLock& lock) {
    if (lock.fd < 0) return;
    ::close(lock.fd);  // the lock goes once no File opened from it is open either
    lock = FileLock{};
}

}  // namespace vk
