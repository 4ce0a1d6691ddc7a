// Advisory locks between runs (flock(2)): a run holds the lock of each file it works
// on, so that a second run at the same time passes that file over instead of handling
// it too.
#pragma once

#include <cstdint>

namespace vk {

struct File;
struct DirectoryRights;

// One held lock: its own descriptor of the locked file, and what the lock saw of it.
struct FileLock {
    int fd = -1;           // -1 when nothing is held (open without a lock after Unsupported)
    bool regular = false;  // the path named a regular file itself, no symlink: it may be read
                           // through the lock (file_open_locked)
    uint32_t owner = 0;    // the user who owns the name at the path (the sticky rule)
    bool read = false;     // a File was opened from it (file_open_locked): the position moved
    uint64_t device = 0;   // the locked file's identity, to tell whether the path still
    uint64_t inode = 0;    // names it
};

enum class LockResult : uint8_t {
    Locked,       // held; the path still names the locked file
    Busy,         // another run holds it
    Gone,         // no file at the path, or it was replaced or deleted while being locked
    Failed,       // cannot be opened or locked for another reason
    Unsupported,  // the file system gives no locks (ENOLCK, as some network file systems)
};

// Opens path and takes an exclusive lock on it without waiting, then checks that the
// path still names the file that was locked. Only Locked leaves a lock held;
// Unsupported leaves the file held open without one (file_open_locked still reads that
// very file; file_unlock lets go).
LockResult file_lock(FileLock& lock, const char* path);
// The same, but while another run holds the lock it tries again until wait_seconds
// have passed (a break is acted on meanwhile); Busy only after that.
LockResult file_lock_wait(FileLock& lock, const char* path, int wait_seconds);
// True when file is open on the very file that lock holds (not merely one at its path).
bool file_lock_is_on(const FileLock& lock, const File& file);
// Opens file for reading, bytes unchanged, on the very file that lock holds at path
// (another descriptor of it, from its start), only when lock.regular and path still
// names that file itself: what stood at the path as a symlink, a FIFO or a device is
// never read, nor the locked file once another was put in its place. False (errno
// EINVAL) when not open. Every File opened from one lock shares one position: one at a
// time.
bool file_open_locked(File& file, FileLock& lock, const char* path);
// file_removable_in for the file that lock holds at its path, from what the lock knows
// of it, without a look at the path again.
bool file_lock_removable(const FileLock& lock, const DirectoryRights& rights);
// Releases the lock (nothing when none is held), once every File opened from it is
// closed too.
void file_unlock(FileLock& lock);

}  // namespace vk
