// Advisory locks between runs (flock(2)): a run holds the lock of each file it works
// on, so that a second run at the same time passes that file over instead of handling
// it too.
#pragma once

#include <cstdint>

namespace vk {

struct File;

// One held lock: its own descriptor of the locked file.
struct FileLock {
    int fd = -1;  // -1 when nothing is held (open without a lock after Unsupported)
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
// Unsupported leaves the file held open without one (file_lock_is_on still compares
// with it; file_unlock lets go).
LockResult file_lock(FileLock& lock, const char* path);
// The same, but while another run holds the lock it tries again until wait_seconds
// have passed (a break is acted on meanwhile); Busy only after that.
LockResult file_lock_wait(FileLock& lock, const char* path, int wait_seconds);
// True when file is open on the very file that lock holds (not merely one at its path).
bool file_lock_is_on(const FileLock& lock, const File& file);
// Releases the lock (nothing when none is held).
void file_unlock(FileLock& lock);

}  // namespace vk
