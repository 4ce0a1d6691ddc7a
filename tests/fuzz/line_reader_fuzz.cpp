// The line reader against a plain model of its rules, in both file modes, with buffer
// sizes that change from call to call, and the whole-line copy mixed in: every call
// must give exactly the bytes the model gives, also across the file's buffer refills.
#include <string>

#include "codec/line_reader.h"
#include "fuzz_support.h"
#include "platform/file.h"

namespace {

// Reads one line from text at pos by the rules: at most size - 1 characters, NUL
// dropped, a CR right before the LF taken back, the LF kept, no look ahead.
std::string model_line(const std::string& text, size_t& pos, int size) {
    std::string line;
    if (size <= 1) return line;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '\0') continue;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line += '\n';
            break;
        }
        line += c;
        if (static_cast<int>(line.size()) == size - 1) break;
    }
    return line;
}

const int sizes[16] = {0, 1, 2, 3, 4, 5, 8, 17, 64, 998, 999, 1000, 1023, 1024, 1025, 4096};

vk::File file;
char buffer[4097];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t mode = in.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops)
        op = in.byte();
    std::string content(reinterpret_cast<const char*>(in.data), in.size);
    // Big files cross the file layer's 64 KiB buffer.
    if ((mode & 14) == 14 && !content.empty()) {
        std::string big;
        while (big.size() < vk::file_buffer_size + 3000)
            big += content;
        content = big;
    }
    bool text_mode = (mode & 1) != 0;
    const std::string path = fuzz::scratch_dir() + "lines";
    fuzz::write_file(path, content.data(), content.size());

    // What a text-mode read sees: no CR at all, and nothing from the first byte 26 on.
    std::string model = content;
    if (text_mode) {
        model.clear();
        for (char c : content) {
            if (c == 26) break;
            if (c != '\r') model += c;
        }
    }
    FUZZ_CHECK(vk::file_open(file, path.c_str(),
                             text_mode ? vk::FileMode::ReadText : vk::FileMode::ReadBinary));
    size_t pos = 0;
    bool at_end = false;
    for (size_t call = 0; call < 2 * model.size() + 16; ++call) {
        uint8_t op = ops[call % 8];
        if ((op & 0x80) != 0) {
            // The whole-line copy: only complete CR LF lines without NUL, within the limit.
            int max_length = 2 + (op & 0x3f) * 17;
            char refused = (op & 0x40) != 0 ? '.' : '\0';
            const char* bytes = nullptr;
            int n = vk::take_crlf_lines(file, max_length, refused, bytes);
            FUZZ_CHECK(n >= 0);
            if (text_mode) FUZZ_CHECK(n == 0);
            if (n == 0) continue;
            std::string taken(bytes, static_cast<size_t>(n));
            FUZZ_CHECK(model.compare(pos, taken.size(), taken) == 0);
            for (size_t at = 0; at < taken.size();) {
                size_t lf = taken.find('\n', at);
                FUZZ_CHECK(lf != std::string::npos && lf > at && taken[lf - 1] == '\r');
                FUZZ_CHECK(static_cast<int>(lf + 1 - at) <= max_length);
                FUZZ_CHECK(refused == '\0' || taken[at] != refused);
                at = lf + 1;
            }
            FUZZ_CHECK(taken.find('\0') == std::string::npos);
            pos += taken.size();
            continue;
        }
        int line_size = sizes[op & 15];
        buffer[line_size > 0 ? line_size - 1 : 0] = '#';
        int n = vk::read_text_line_n(buffer, line_size, file);
        std::string expected = model_line(model, pos, line_size);
        FUZZ_CHECK(n == static_cast<int>(expected.size()));
        FUZZ_CHECK(std::string(buffer, static_cast<size_t>(n)) == expected);
        FUZZ_CHECK(buffer[n] == '\0');
        if (line_size > 1 && n == 0) {
            at_end = true;  // the end of the file for both
            break;
        }
    }
    FUZZ_CHECK(!at_end || pos == model.size());
    vk::file_close(file);
    return 0;
}
