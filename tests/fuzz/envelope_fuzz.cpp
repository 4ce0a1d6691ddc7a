// The plain-file conversion and the address splitter: a conversion never changes the
// queue file; it either leaves no other file behind or writes the work file, an
// envelope of bare addresses, an empty line and the text from the header on. The
// envelope made in memory is the work file's, and the text sent from the queue file
// itself goes on the wire byte for byte as the work file's would. And a bare address is
// never longer than its entry and holds only visible characters.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "session/options.h"
#include "smtp/envelope.h"
#include "smtp/transmit.h"

namespace {

bool is_bare(const std::string& address) {
    for (unsigned char c : address) {
        if (c < 0x21 || c == 0x7F || c == '>' || c == '(') return false;
    }
    return true;
}

// Text with NUL bytes dropped and CR LF made LF.
std::string lf_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\0') continue;
        if (c == '\n' && !out.empty() && out.back() == '\r') out.pop_back();
        out += c;
    }
    return out;
}

// The conversion as a run makes it: under the queue file's lock.
bool convert(const std::string& queue, const std::string& work) {
    vk::FileLock lock;
    vk::file_lock(lock, queue.c_str());
    bool converted = vk::build_envelope(queue.c_str(), work.c_str(), lock);
    vk::file_unlock(lock);
    return converted;
}

// What goes on the wire after DATA for the text of file from offset on.
std::string wire_text(vk::File& file, int64_t offset) {
    static vk::TextOutput out;
    vk::text_output_start(out);
    std::string wire;
    if (!vk::file_seek(file, offset)) return "(no seek)";
    const char* bytes = nullptr;
    int length = 0;
    while ((length = vk::text_output_next(out, file, bytes)) > 0)
        wire.append(bytes, length);
    return wire;
}

vk::File memory_file;
vk::File work_file;
char memory_envelope[16384];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    std::string input(reinterpret_cast<const char*>(in.data), in.size);

    // clean_address over the first line of the input.
    std::string entry = input.substr(0, input.find('\n'));
    std::vector<char> text(entry.begin(), entry.end());
    text.push_back('\0');
    char* bare = vk::clean_address(text.data());
    FUZZ_CHECK(bare == text.data());
    std::string address = bare;
    FUZZ_CHECK(address.size() <= std::strlen(entry.c_str()));
    FUZZ_CHECK(is_bare(address));

    vk::reset_options();
    if ((choice & 1) != 0) vk::options.from_address = "me@here.example";
    fuzz::clear_scratch();
    const std::string name = (choice & 2) != 0 ? "memo.txt" : "MSG1";
    const std::string path = fuzz::scratch_dir() + name;
    fuzz::write_file(path, input.data(), input.size());
    const std::string work_name = "." + name + vk::conversion_suffix;
    const std::string work = fuzz::scratch_dir() + work_name;
    bool converted = convert(path, work);
    FUZZ_CHECK(fuzz::read_file(path) == input);
    FUZZ_CHECK(vk::file_open(memory_file, path.c_str(), vk::FileMode::ReadBinary));
    int memory_length = 0;
    int64_t text_start = -1;
    vk::EnvelopeRead read = vk::read_envelope(memory_file, memory_envelope, sizeof memory_envelope,
                                              memory_length, text_start);
    if (!converted) {
        vk::file_close(memory_file);
        FUZZ_CHECK(read == vk::EnvelopeRead::Failed);
        FUZZ_CHECK(fuzz::list_scratch() == name + "\n");
        return 0;
    }
    FUZZ_CHECK(read != vk::EnvelopeRead::Failed);
    FUZZ_CHECK(fuzz::list_scratch() == work_name + "\n" + name + "\n");
    std::string after = fuzz::read_file(work);
    // Envelope lines of bare addresses (or "." for the sender when -f stands in), each
    // ended by CR LF, then the empty line.
    size_t at = 0;
    bool field_like = false;  // an address that a later scan would take for a field line
    for (;;) {
        size_t end = after.find("\r\n", at);
        FUZZ_CHECK(end != std::string::npos);
        std::string line = after.substr(at, end - at);
        at = end + 2;
        if (line.empty()) break;
        FUZZ_CHECK(is_bare(line));
        if (line.find(':') != std::string::npos) field_like = true;
    }
    if (read == vk::EnvelopeRead::Ready) {
        // The same envelope (LF ends in memory), and the same bytes on the wire.
        std::string lines = after.substr(0, at);
        for (size_t cr; (cr = lines.find("\r\n")) != std::string::npos;)
            lines.erase(cr, 1);
        FUZZ_CHECK(std::string(memory_envelope, static_cast<size_t>(memory_length)) == lines);
        FUZZ_CHECK(vk::file_open(work_file, work.c_str(), vk::FileMode::ReadBinary));
        FUZZ_CHECK(wire_text(memory_file, text_start) ==
                   wire_text(work_file, static_cast<int64_t>(at)));
        vk::file_close(work_file);
    }
    vk::file_close(memory_file);
    // The text: the input from the start of one of its lines to its end, NUL bytes
    // dropped and every line end CR LF.
    std::string copied = lf_lines(after.substr(at));
    std::string original = lf_lines(input);
    FUZZ_CHECK(after.find('\0', at) == std::string::npos);
    FUZZ_CHECK(copied.size() <= original.size());
    size_t from = original.size() - copied.size();
    FUZZ_CHECK(original.compare(from, copied.size(), copied) == 0);
    FUZZ_CHECK(from == 0 || original[from - 1] == '\n');
    // A rewritten file converts again into the same bytes (as it does when a message
    // that failed is sent on a later run): the envelope in front of the header is passed
    // over and made anew.
    if (!field_like) {
        const std::string again = fuzz::scratch_dir() + ".again" + vk::conversion_suffix;
        FUZZ_CHECK(convert(work, again));
        FUZZ_CHECK(fuzz::read_file(again) == after);
    }
    return 0;
}
