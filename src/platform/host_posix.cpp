// Clock, console and break key on a POSIX host.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/host.h"
#include "platform/stack.h"
#include "platform/stack_internal.h"

namespace vk {

namespace {

volatile sig_atomic_t break_signal = 0;  // the signal that asked for a break, 0 = none
int wake_pipe[2] = {-1, -1};             // self-pipe: the handler writes, stack waits poll
const char* partial_file = nullptr;      // download in progress, deleted on a break
int64_t console_lines = 0;               // lines written to standard output and error
int stdout_terminal = -1;                // isatty(1): -1 not asked yet, else 0 or 1
// What the phases do before a break ends the process: one function each.
constexpr int break_cleanup_slots = 4;
void (*break_cleanups[break_cleanup_slots])() = {};

void on_break_signal(int sig) {
    int saved = errno;
    if (break_signal == 0) break_signal = sig;
    if (wake_pipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void)ignored;  // a full pipe already wakes every poll
    }
    errno = saved;
}

// Writes every part in one writev(2) where the descriptor takes it.
void write_parts(int fd, iovec* next, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console loses the line; nothing else can be done
        }
        while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
            n -= static_cast<ssize_t>(next->iov_len);
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + n;
            next->iov_len -= static_cast<size_t>(n);
        }
    }
}

// One write(2) per line, so lines from both streams stay whole and in order.
void write_line_to(int fd, const char* text) {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(text), std::strlen(text)}, {&newline, 1}};
    write_parts(fd, parts, 2);
    ++console_lines;
}

}  // namespace

int64_t clock_now() {
    return static_cast<int64_t>(time(nullptr));
}

int64_t process_id() {
    return static_cast<int64_t>(::getpid());
}

CalendarTime clock_local(int64_t t) {
    time_t seconds = static_cast<time_t>(t);
    struct tm parts {};
    localtime_r(&seconds, &parts);
    CalendarTime c{};
    c.year = parts.tm_year + 1900;
    c.month = parts.tm_mon;
    c.day = parts.tm_mday;
    c.weekday = parts.tm_wday;
    c.hour = parts.tm_hour;
    c.minute = parts.tm_min;
    c.second = parts.tm_sec;
    c.utc_offset = static_cast<int>(parts.tm_gmtoff);
    return c;
}

void console_write_line(const char* text) {
    write_line_to(STDOUT_FILENO, text);
}

void console_write_error(const char* text) {
    write_line_to(STDERR_FILENO, text);
}

int64_t clock_now_ms() {
    return stack_now_ms();
}

bool console_is_terminal() {
    if (stdout_terminal < 0) stdout_terminal = isatty(STDOUT_FILENO) == 1 ? 1 : 0;
    return stdout_terminal == 1;
}

int64_t console_lines_written() {
    return console_lines;
}

int console_columns() {
    winsize size{};
    if (!console_is_terminal() || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void console_rewrite_last_line(const char* text) {
    if (!console_is_terminal()) return;
    // A line wider than the terminal would wrap, and the cursor would no longer be one
    // line below it.
    size_t length = std::strlen(text);
    int columns = console_columns();
    if (columns > 1 && length > static_cast<size_t>(columns - 1))
        length = static_cast<size_t>(columns - 1);
    char up[] = "\033[A\r";
    char end[] = "\033[K\n";
    iovec parts[3] = {
        {up, sizeof up - 1}, {const_cast<char*>(text), length}, {end, sizeof end - 1}};
    write_parts(STDOUT_FILENO, parts, 3);
}

int64_t stack_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int break_wake_fd() {
    return wake_pipe[0];
}

void host_protect_process() {
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__FreeBSD__)
    int disable = PROC_TRACE_CTL_DISABLE;
    ::procctl(P_PID, ::getpid(), PROC_TRACE_CTL, &disable);
#endif
}

// Deeper than any chain of calls that handles a secret (the argument scan, the login
// line through the stack's buffers, the C library's formatting).
constexpr size_t stack_wipe_size = 64 * 1024;

__attribute__((noinline)) void host_wipe_stack() {
    char area[stack_wipe_size];
    // explicit_bzero: a plain memset of a dead array would be left out by the compiler.
    ::explicit_bzero(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

void break_install() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;  // the flag alone still works, checked on EINTR
    }
    struct sigaction action {};
    action.sa_handler = on_break_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleeping poll(2) returns with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Past a file-size limit a write fails (EFBIG) and the message is handled as any
    // failed write, instead of the signal ending the run midway.
    signal(SIGXFSZ, SIG_IGN);
}

bool break_pending() {
    return break_signal != 0;
}

void break_set_partial_file(const char* path) {
    partial_file = path;
}

void break_set_cleanup(void (*cleanup)()) {
    for (int i = 0; i < break_cleanup_slots; ++i) {
        if (cleanup == nullptr) {
            break_cleanups[i] = nullptr;
        } else if (break_cleanups[i] == cleanup) {
            return;
        } else if (break_cleanups[i] == nullptr) {
            break_cleanups[i] = cleanup;
            return;
        }
    }
}

void break_act() {
    int sig = break_signal;
    if (sig == 0) return;
    console_write_error("Break: run interrupted");
    if (partial_file != nullptr) {
        // The path may use '\' as a DOS batch file writes it; this host wants '/'.
        char path[PATH_MAX];
        size_t n = std::strlen(partial_file);
        if (n < sizeof path) {
            for (size_t i = 0; i <= n; ++i)
                path[i] = partial_file[i] == '\\' ? '/' : partial_file[i];
            unlink(path);
        }
        partial_file = nullptr;
    }
    for (auto* cleanup : break_cleanups) {
        if (cleanup != nullptr) cleanup();
    }
    stack_abort(stack_connection());
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // only when the default action did not end the process
}

}  // namespace vk
