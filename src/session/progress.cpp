// Progress of a message transfer, shown in place on a terminal.
#include "session/progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "session/options.h"
#include "session/status.h"

namespace vk {

namespace {

// A transfer shorter than this shows nothing; the line is rewritten at most this often.
constexpr int64_t quiet_ms = 1000;
constexpr int64_t interval_ms = 250;

struct Progress {
    bool active = false;               // a transfer on a terminal is under way
    bool shown = false;                // its line carries progress now
    int64_t total = 0;                 // the size the line announces
    int64_t start_ms = 0;              // when the transfer began
    int64_t shown_ms = 0;              // when the line was last rewritten
    int64_t line_mark = 0;             // console_lines_written() just after the line was posted
    char line[status_line_size] = {};  // the posted line
    char text[status_line_size + 64] = {};  // the line with its progress
};
Progress progress;

void format_rate(char* out, size_t size, double bytes_per_second) {
    if (bytes_per_second >= 1e6)
        std::snprintf(out, size, "%.1f MB/s", bytes_per_second / 1e6);
    else
        std::snprintf(out, size, "%.0f kB/s", bytes_per_second / 1e3);
}

}  // namespace

void progress_begin(int64_t total) {
    progress.active = false;
    progress.shown = false;
    if (options.verbosity < 3 || !console_is_terminal()) return;
    // A line that wrapped takes more than the one row that a rewrite goes back.
    int columns = console_columns();
    if (columns > 0 && std::strlen(last_status_line()) >= static_cast<size_t>(columns)) return;
    std::snprintf(progress.line, sizeof progress.line, "%s", last_status_line());
    progress.total = total;
    progress.start_ms = clock_now_ms();
    progress.line_mark = console_lines_written();
    progress.active = true;
}

void progress_update(int64_t done) {
    if (!progress.active) return;
    int64_t now = clock_now_ms();
    if (now - progress.start_ms < quiet_ms || now - progress.shown_ms < interval_ms) return;
    // Another line below it: the transfer's line is no longer the one above the cursor.
    if (console_lines_written() != progress.line_mark) {
        progress.active = false;
        return;
    }
    char rate[32];
    format_rate(rate, sizeof rate,
                static_cast<double>(done) * 1000.0 / static_cast<double>(now - progress.start_ms));
    int64_t percent = progress.total > 0 ? done * 100 / progress.total : 0;
    if (percent > 100) percent = 100;
    std::snprintf(progress.text, sizeof progress.text, "%s  %" PRId64 " bytes  %d%%  %s",
                  progress.line, done, static_cast<int>(percent), rate);
    console_rewrite_last_line(progress.text);
    progress.shown = true;
    progress.shown_ms = now;
}

void progress_end() {
    if (progress.active && progress.shown && console_lines_written() == progress.line_mark)
        console_rewrite_last_line(progress.line);
    progress.active = false;
    progress.shown = false;
}

}  // namespace vk
