// Scratch files and checks for the fuzz targets.
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// The sanitizers' own report line, where a sanitizer runtime is linked in.
extern "C" void __sanitizer_report_error_summary(const char* text) __attribute__((weak));

namespace fuzz {

namespace {

std::string dir;

void remove_scratch() {
    clear_scratch();
    rmdir(dir.c_str());
}

std::vector<std::string> names() {
    std::vector<std::string> found;
    DIR* d = opendir(scratch_dir().c_str());
    if (d == nullptr) fail("the scratch directory cannot be read");
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

const std::string& scratch_dir() {
    if (dir.empty()) {
        // A memory file system where there is one: the targets sync what they write.
        const char* tmp = std::getenv("TMPDIR");
        if (tmp == nullptr) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(tmp) + "/voskel-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) fail("no scratch directory");
        dir = std::string(buffer.data()) + "/";
        std::atexit(remove_scratch);
    }
    return dir;
}

void quiet_console() {
    static bool done = false;
    if (done || std::getenv("FUZZ_SHOW") != nullptr) return;
    done = true;
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

void write_file(const std::string& path, const void* bytes, size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!out) fail("a scratch file cannot be written");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("a scratch file cannot be read");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string list_scratch() {
    std::string list;
    for (const std::string& name : names())
        list += name + "\n";
    return list;
}

void clear_scratch() {
    for (const std::string& name : names())
        unlink((scratch_dir() + name).c_str());
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    // libFuzzer closes standard error of the target (-close_fd_mask); the sanitizers'
    // report goes on, and so does this line with it.
    if (__sanitizer_report_error_summary != nullptr) {
        std::string summary = std::string("fuzz check failed: ") + what;
        __sanitizer_report_error_summary(summary.c_str());
    }
    std::abort();
}

}  // namespace fuzz
