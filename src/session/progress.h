// Progress of one message transfer on a terminal: while standard output is a terminal
// and the verbosity is 3 or more, a transfer that lasts longer than a second shows bytes
// so far, percent and rate on its "Transferring message" line, rewritten in place a few
// times a second; at its end the line reads as it was posted. Anywhere else (a file, a
// pipe, a lower verbosity) nothing of it is ever written.
#pragma once

#include <cstdint>

namespace vk {

// Right after the Transferring line is posted: takes that line (the last status line)
// and the size it announces.
void progress_begin(int64_t total);

// From a transfer loop, once per pass: done bytes moved so far. Cheap when nothing is
// shown (a flag test, or a clock read on a terminal).
void progress_update(int64_t done);

// When the transfer ends, however: the line is put back to its posted text if progress
// was shown and nothing else was written below it meanwhile.
void progress_end();

}  // namespace vk
