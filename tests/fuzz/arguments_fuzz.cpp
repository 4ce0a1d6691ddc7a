// The argument scan with argument files: any argument vector, and any text in up to
// three argument files named in it, is scanned without touching memory outside the
// arguments and the argument area, and what it keeps stays within its fields.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "session/options.h"

namespace {

// Inside one of the argument texts handed to the scan, or one of the area's bytes.
bool points_into(const char* p, const std::vector<std::vector<char>>& args) {
    if (p == nullptr) return true;
    for (const auto& a : args) {
        if (p >= a.data() && p < a.data() + a.size()) return true;
    }
    return false;  // the area is checked by ASan when the text is read below
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_console();
    fuzz::Input in{data, size};
    // The files: a count, then each file's length (two bytes) and text.
    int file_count = in.byte() % 4;
    std::vector<std::string> files;
    for (int f = 0; f < file_count; ++f) {
        size_t length = (in.byte() | (in.byte() << 8)) % 1100;
        if (length > in.size) length = in.size;
        files.emplace_back(reinterpret_cast<const char*>(in.data), length);
        in.data += length;
        in.size -= length;
        fuzz::write_file(fuzz::scratch_dir() + "arg" + std::to_string(f), files.back().data(),
                         length);
    }
    // The arguments: the rest, split at NUL bytes. "+" and a digit names a file; the
    // files named must fit the area together (the scan ends the run otherwise).
    std::vector<std::vector<char>> args;
    args.push_back({'v', 'o', 's', 'k', 'e', 'l', '\0'});
    size_t area_used = 0;
    std::string rest(reinterpret_cast<const char*>(in.data), in.size);
    for (size_t at = 0; at <= rest.size() && args.size() < 64;) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        std::string arg = rest.substr(at, end - at);
        at = end + 1;
        if (!arg.empty() && arg[0] == '+') {
            if (file_count == 0) continue;
            int f = static_cast<unsigned char>(arg.size() > 1 ? arg[1] : 0) % file_count;
            if (area_used + files[f].size() > 1024) continue;
            area_used += files[f].size();
            arg = "+" + fuzz::scratch_dir() + "arg" + std::to_string(f);
        }
        args.emplace_back(arg.begin(), arg.end());
        args.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    vk::reset_options();
    vk::scan_arguments(static_cast<int>(args.size()), argv.data());

    const vk::RunOptions& o = vk::options;
    const char* texts[] = {o.pop_host,   o.pop_user,   o.mail_path,    o.smtp_host,
                           o.esmtp_user, o.queue_mask, o.from_address, o.log_path};
    for (const char* t : texts) {
        // Every kept text is terminated where it lies.
        if (t != nullptr) (void)std::strlen(t);
        if (file_count == 0) FUZZ_CHECK(points_into(t, args));
    }
    for (const char* secret : {o.pop_password, o.esmtp_password}) {
        if (secret != nullptr) (void)std::strlen(secret);
    }
    FUZZ_CHECK(std::memchr(o.msg_ext, 0, sizeof o.msg_ext) != nullptr);
    FUZZ_CHECK(std::memchr(o.domain, 0, sizeof o.domain) != nullptr);
    FUZZ_CHECK(vk::scan_state.error_position < static_cast<int>(args.size()));
    return 0;
}
