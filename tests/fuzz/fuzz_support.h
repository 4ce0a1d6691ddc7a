// Shared by the fuzz targets: a private scratch directory, files written and read back,
// and a quiet console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The process's own scratch directory (made once, removed at exit), with a '/' at the end.
const std::string& scratch_dir();

// Sends the program's console lines to /dev/null, once: the targets post status lines.
void quiet_console();

// Writes bytes to path (created or truncated); aborts when that fails.
void write_file(const std::string& path, const void* bytes, size_t count);
// The whole file; aborts when it cannot be read.
std::string read_file(const std::string& path);
// Names in the scratch directory, sorted.
std::string list_scratch();
// Removes every file in the scratch directory.
void clear_scratch();

// Stops the run with a message on standard error: the fuzzer records the input.
[[noreturn]] void fail(const char* what);
#define FUZZ_CHECK(condition)                       \
    do {                                            \
        if (!(condition)) ::fuzz::fail(#condition); \
    } while (0)

// Takes bytes from the front of the input, for the targets' own choices.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

}  // namespace fuzz
