// The host's clock, console and break key.
#pragma once

#include <cstdint>

namespace vk {

// Seconds since 1970 (time(2)).
int64_t clock_now();

// This process's id (getpid(2)), for names that must differ between processes.
int64_t process_id();

struct CalendarTime {
    int year;     // full year, e.g. 2026
    int month;    // 0..11
    int day;      // 1..31
    int weekday;  // 0 = Sunday
    int hour, minute, second;
    int utc_offset;  // seconds east of UTC in force at that moment (tm_gmtoff)
};
// Local calendar time of t (localtime_r; the TZ variable applies).
CalendarTime clock_local(int64_t t);

// Writes text and LF to standard output and flushes, so a batch log shows lines in order.
void console_write_line(const char* text);
// Writes text and LF to standard error (the stack's own notices).
void console_write_error(const char* text);

// Monotonic clock in milliseconds, for intervals shown on the console.
int64_t clock_now_ms();
// True when standard output is a terminal (asked once).
bool console_is_terminal();
// Lines written by console_write_line and console_write_error so far: tells a caller
// whether the last line on the terminal is still its own.
int64_t console_lines_written();
// Columns of the terminal on standard output; 0 when not a terminal or not known.
int console_columns();
// Terminal only: replaces the last line written (cursor up one line, the text cut to the
// terminal's width, erase to the end of the line, LF) in one write. Counts no new line.
void console_rewrite_last_line(const char* text);

// Keeps the secrets of the run from other processes of the same user: the process is
// made non-dumpable (no core file; no debugger, no /proc reader of its memory).
// Called first thing.
void host_protect_process();
// Overwrites the unused stack below the caller, where a copy of a secret may remain in
// the frames of calls that have returned (their locals, saved vector registers). Called
// once a secret has been used.
void host_wipe_stack();

// Break key: SIGINT, SIGTERM and SIGHUP only set a flag. SIGXFSZ is ignored, so that a
// write past a file-size limit fails like any other.
void break_install();
// True once a break signal arrived. A cheap flag test, for transfer loops.
bool break_pending();
// When a break is pending: one notice on standard error, the registered partial file
// deleted, the connection aborted, and the process ended by the same signal.
// Returns at once when no break is pending.
void break_act();
// Names the file of a download in progress, deleted when a break ends the run;
// nullptr clears it. The text must stay valid until cleared.
void break_set_partial_file(const char* path);
// Adds a function that break_act calls before the process ends (to put finished
// downloads in place, to remove the send's work files); each phase adds its own, once
// however often it is named, and they run in the order added. nullptr clears them all.
void break_set_cleanup(void (*cleanup)());

}  // namespace vk
