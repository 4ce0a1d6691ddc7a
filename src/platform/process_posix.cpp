// The delivery command on a POSIX host: fork, a process group, pipes, and waits in poll(2).
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "platform/stack_internal.h"

namespace vk {

namespace {

// The program's child is a small supervisor, not the command itself: it holds a second
// write end of the command's input, so that the command sees the end of its input only
// when the supervisor is told the message is complete (a byte on the control pipe). A
// program killed outright closes the control pipe without that byte, and the supervisor
// kills the command before it could take a message cut short for a whole one. It ends
// as the command ended (the same exit status, or the same signal).
struct DeliveryChild {
    pid_t pid = -1;        // the supervisor, leader of the command's process group; -1: none
    int control_fd = -1;   // write end of the control pipe
    int pid_fd = -1;       // a descriptor that becomes readable when it ends (pidfd_open)
    int error_fd = -1;     // read end of its standard error
    bool stalled = false;  // a wait ran out of INACTIVE seconds
    char line[delivery_line_size] = {};
    int line_length = 0;
    bool line_done = false;  // the first line's LF came: the rest is dropped
};
DeliveryChild child;

// Milliseconds a wait may take without progress; -1 none (INACTIVE 0).
int inactive_ms() {
    return stack_config.inactive > 0 ? stack_config.inactive * 1000 : -1;
}

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads what the command wrote to its standard error, keeping its first line. False at
// its end (or when there is none).
bool drain_errors() {
    if (child.error_fd < 0) return false;
    char bytes[4096];
    for (;;) {
        ssize_t n = ::read(child.error_fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            ::close(child.error_fd);
            child.error_fd = -1;
            return false;
        }
        for (ssize_t i = 0; i < n && !child.line_done; ++i) {
            if (bytes[i] == '\n') {
                child.line_done = true;
            } else if (child.line_length < delivery_line_size - 1 && bytes[i] != '\r') {
                child.line[child.line_length++] = bytes[i];
            }
        }
    }
}

void close_child_fds() {
    if (child.error_fd >= 0) ::close(child.error_fd);
    if (child.pid_fd >= 0) ::close(child.pid_fd);
    if (child.control_fd >= 0) ::close(child.control_fd);
    child.error_fd = -1;
    child.pid_fd = -1;
    child.control_fd = -1;
}

// Waits for the shell to end, at most timeout_ms (-1: no limit), draining its errors.
// True with status filled when it ended.
bool wait_for_end(int timeout_ms, int& status) {
    int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    for (;;) {
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) return true;
        if (done < 0 && errno != EINTR) return false;
        int left = -1;
        if (deadline >= 0) {
            int64_t rest = deadline - now_ms();
            if (rest <= 0) return false;
            left = static_cast<int>(rest);
        }
        // Without a pidfd the end is looked for every 20 ms: a cheap wait all the same.
        if (child.pid_fd < 0 && (left < 0 || left > 20)) left = 20;
        pollfd fds[2];
        int count = 0;
        if (child.pid_fd >= 0) fds[count++] = {child.pid_fd, POLLIN, 0};
        int error_at = count;
        if (child.error_fd >= 0) fds[count++] = {child.error_fd, POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(count), left);
        if (ready < 0 && errno == EINTR) {
            if (break_pending()) break_act();
            continue;
        }
        if (ready > 0 && error_at < count && fds[error_at].revents != 0) {
            drain_errors();
            // Output is progress: the limit counts from the last of it.
            if (timeout_ms >= 0) deadline = now_ms() + timeout_ms;
        }
    }
}

void kill_and_reap() {
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_child_fds();
    child.pid = -1;
}

// The command itself: /bin/sh -c with its input and standard error in place.
[[noreturn]] void run_command(const char* command, int input_fd, int error_fd) {
    // Ignored signals stay ignored across exec: the command gets the usual defaults.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(input_fd, 0) < 0 || ::dup2(error_fd, 2) < 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
}

// Closes every descriptor but those in keep (the program's connection, its lock, its
// files must not live on in the supervisor).
void close_others(const int* keep, int count) {
    int open_fds[1024];
    int found = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd > 2 && fd != own &&
                found < 1024) {
                open_fds[found++] = fd;
            }
        }
        ::closedir(dir);
    }
    for (int i = 0; i < found; ++i) {
        bool kept = false;
        for (int k = 0; k < count; ++k)
            kept = kept || keep[k] == open_fds[i];
        if (!kept) ::close(open_fds[i]);
    }
}

[[noreturn]] void run_supervisor(const char* command, int input_read, int input_write,
                                 int error_write, int control_read) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    const int keep[] = {input_read, input_write, error_write, control_read};
    close_others(keep, 4);
    pid_t command_pid = ::fork();
    if (command_pid < 0) ::_exit(127);
    if (command_pid == 0) {
        ::close(input_write);
        ::close(control_read);
        run_command(command, input_read, error_write);
    }
    ::close(input_read);
    ::close(error_write);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(control_read, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        // The program ended without saying the message is complete.
        ::kill(-::getpid(), SIGKILL);
        ::_exit(127);
    }
    ::close(input_write);  // now the command sees the end of its input
    int status = 0;
    while (::waitpid(command_pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

bool delivery_start(const char* command, File& input) {
    if (child.pid >= 0) delivery_abort(input);
    child = DeliveryChild{};
    int in[2];
    int err[2];
    int control[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    if (::pipe2(control, O_CLOEXEC) != 0) {
        const int opened[] = {in[0], in[1], err[0], err[1]};
        for (int fd : opened)
            ::close(fd);
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(err[0]);
        ::close(control[1]);
        run_supervisor(command, in[0], in[1], err[1], control[0]);
    }
    int saved = errno;
    ::close(in[0]);
    ::close(err[1]);
    ::close(control[0]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(err[0]);
        ::close(control[1]);
        errno = saved;
        return false;
    }
    child.control_fd = control[1];
    // Both sides set the group, so that a kill of it cannot come before it exists.
    ::setpgid(pid, pid);
    child.pid = pid;
    child.error_fd = err[0];
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    child.pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    file_attach_pipe(input, in[1]);
    return true;
}

bool delivery_wait_writable(File& file) {
    int timeout = inactive_ms();
    int64_t deadline = timeout >= 0 ? now_ms() + timeout : -1;
    for (;;) {
        int left = -1;
        if (deadline >= 0) {
            int64_t rest = deadline - now_ms();
            if (rest <= 0) {
                child.stalled = true;
                errno = ETIMEDOUT;
                return false;
            }
            left = static_cast<int>(rest);
        }
        pollfd fds[2] = {{file.fd, POLLOUT, 0}, {child.error_fd, POLLIN, 0}};
        int ready = ::poll(fds, child.error_fd >= 0 ? 2 : 1, left);
        if (ready < 0 && errno == EINTR) {
            if (break_pending()) break_act();
            continue;
        }
        if (ready < 0) return false;
        // A reader gone shows as POLLERR: the next write tells it (EPIPE).
        if (fds[0].revents != 0) return true;
        if (child.error_fd >= 0 && fds[1].revents != 0) {
            drain_errors();
            if (timeout >= 0) deadline = now_ms() + timeout;
        }
    }
}

void delivery_finish(File& input, DeliveryResult& result) {
    result = DeliveryResult{};
    file_close(input);
    int status = 0;
    if (child.pid < 0) {
        result.outcome = DeliveryOutcome::Stalled;
        return;
    }
    // The message is complete: the supervisor lets the command see the end of it.
    if (!child.stalled) {
        while (::write(child.control_fd, "E", 1) < 0 && errno == EINTR) {
        }
    }
    ::close(child.control_fd);
    child.control_fd = -1;
    if (child.stalled || !wait_for_end(inactive_ms(), status)) {
        kill_and_reap();
        result.outcome = DeliveryOutcome::Stalled;
    } else {
        // What it wrote just before it ended.
        drain_errors();
        close_child_fds();
        child.pid = -1;
        if (WIFSIGNALED(status)) {
            result.outcome = DeliveryOutcome::Signalled;
            result.status = WTERMSIG(status);
        } else {
            result.status = WEXITSTATUS(status);
        }
    }
    child.line[child.line_length] = '\0';
    std::memcpy(result.error_line, child.line, static_cast<size_t>(child.line_length) + 1);
}

void delivery_abort(File& input) {
    if (child.pid >= 0) kill_and_reap();
    // Whatever is still buffered has no reader now.
    file_drop(input);
}

}  // namespace vk
