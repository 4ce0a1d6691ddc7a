// The secret command over posix_spawn, two pipes and poll(2).
#include "platform/secret_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/stack_internal.h"

extern char** environ;

namespace vk {

namespace {

// The command's two outputs: the first line of each is kept, the rest dropped.
struct FirstLine {
    int fd = -1;
    char* text = nullptr;   // where the line goes
    int size = 0;           // its room, with the terminator
    int length = 0;         // characters kept
    bool complete = false;  // its line end was read
    bool overflow = false;  // the line had more characters than the room
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Takes what the pipe holds now; false at its end (or an error).
bool take_some(FirstLine& out) {
    char chunk[4096];
    ssize_t n = read(out.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    bool more = n > 0;
    for (ssize_t i = 0; i < n && !out.complete; ++i) {
        if (chunk[i] == '\n') {
            out.complete = true;
        } else if (out.length < out.size - 1) {
            out.text[out.length++] = chunk[i];
        } else {
            out.overflow = true;
        }
    }
    // The secret may stand in the chunk: nothing of it stays on the stack.
    std::memset(chunk, 0, sizeof chunk);
    return more;
}

void end_line(FirstLine& out) {
    if (out.length > 0 && out.text[out.length - 1] == '\r') --out.length;
    out.text[out.length] = '\0';
}

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool spawn(const char* command, int out_fd, int err_fd, pid_t& pid, char* why, int room) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // Its own process group, so that a time-out ends what it started too; signals that
    // the program ignores or blocks are the command's own again.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    constexpr int own_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    for (int s : own_signals)
        sigaddset(&defaults, s);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {shell, dash_c, const_cast<char*>(command), nullptr};
    int err = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) std::snprintf(why, static_cast<size_t>(room), "%s", std::strerror(err));
    return err == 0;
}

}  // namespace

SecretCommandResult run_secret_command(const char* command, char* secret, int size, int delay) {
    SecretCommandResult result;
    secret[0] = '\0';
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        std::snprintf(result.error_line, sizeof result.error_line, "%s", std::strerror(errno));
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::snprintf(result.error_line, sizeof result.error_line, "%s", std::strerror(errno));
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    pid_t pid = 0;
    bool started =
        spawn(command, out_pipe[1], err_pipe[1], pid, result.error_line, sizeof result.error_line);
    close(out_pipe[1]);
    close(err_pipe[1]);
    FirstLine out{out_pipe[0], secret, size};
    FirstLine err{err_pipe[0], result.error_line, secret_error_line_size};
    if (!started) {
        close_fd(out.fd);
        close_fd(err.fd);
        return result;
    }
    int64_t deadline = delay > 0 ? stack_now_ms() + delay * 1000LL : -1;
    bool timed_out = false;
    // Both outputs to their end, then the command's own end, within the one delay.
    int status = 0;
    for (;;) {
        pid_t ended = 0;
        if (out.fd < 0 && err.fd < 0) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == pid || (ended < 0 && errno != EINTR)) break;
        }
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - stack_now_ms();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            timeout = static_cast<int>(left);
        }
        // With both outputs closed the command still runs: look again shortly.
        if (out.fd < 0 && err.fd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
        pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {break_wake_fd(), POLLIN, 0}};
        int r = poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR) break;
        if (break_pending()) {
            kill_group(pid);
            std::memset(secret, 0, static_cast<size_t>(size));
            close_fd(out.fd);
            close_fd(err.fd);
            break_act();
        }
        if (r <= 0) continue;
        if (fds[0].revents != 0 && !take_some(out)) close_fd(out.fd);
        if (fds[1].revents != 0 && !take_some(err)) close_fd(err.fd);
    }
    close_fd(out.fd);
    close_fd(err.fd);
    end_line(err);
    if (timed_out) {
        kill_group(pid);
        result.outcome = SecretOutcome::TimedOut;
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.outcome = SecretOutcome::Failed;
    } else {
        result.exit_status = WEXITSTATUS(status);
        end_line(out);
        result.outcome = result.exit_status != 0 ? SecretOutcome::Failed
                         : out.overflow          ? SecretOutcome::TooLong
                         : secret[0] == '\0'     ? SecretOutcome::Silent
                                                 : SecretOutcome::Taken;
    }
    if (result.outcome != SecretOutcome::Taken) std::memset(secret, 0, static_cast<size_t>(size));
    return result;
}

}  // namespace vk
