// The download's byte automaton: however the server's bytes are split into reads, the
// stored file and the place of the end line are the same as for one read of them all;
// and a text of plain CR LF lines is stored byte for byte.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pop3/message_store.h"

namespace {

struct Result {
    std::string stored;
    long end = -1;  // offset just past the end line's CR, -1 when not reached
};

Result decode(const std::string& bytes, const std::vector<size_t>& reads) {
    const std::string path = fuzz::scratch_dir() + "message";
    FUZZ_CHECK(vk::file_open(vk::message_file, path.c_str(), vk::FileMode::CreateText));
    vk::BodyDecoder decoder;
    vk::body_decoder_start(decoder);
    Result r;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k) {
        size_t n = reads.empty() ? bytes.size() - at : reads[k % reads.size()];
        if (n > bytes.size() - at) n = bytes.size() - at;
        int used = vk::decode_body_bytes(decoder, bytes.data() + at, static_cast<int>(n));
        FUZZ_CHECK(used == -1 || (used >= 1 && static_cast<size_t>(used) <= n));
        if (used >= 0) {
            r.end = static_cast<long>(at) + used;
            break;
        }
        at += n;
    }
    vk::file_close(vk::message_file);
    r.stored = fuzz::read_file(path);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    // Read sizes, 1 to 2048 bytes, from the first bytes.
    std::vector<size_t> reads;
    for (int k = in.byte() % 8; k > 0; --k) {
        size_t high = in.byte() & 7;
        reads.push_back(high * 256 + in.byte() + 1);
    }
    std::string bytes(reinterpret_cast<const char*>(in.data), in.size);
    Result whole = decode(bytes, {});
    Result split = decode(bytes, reads.empty() ? std::vector<size_t>{1} : reads);
    FUZZ_CHECK(whole.end == split.end);
    FUZZ_CHECK(whole.stored == split.stored);

    // Lines that need no change (short, CR LF, no NUL, no leading dot) up to the end
    // line are stored as they came.
    if (whole.end >= 2) {
        size_t end_line = static_cast<size_t>(whole.end) - 2;
        bool plain = bytes.compare(end_line, 2, ".\r") == 0;
        for (size_t at = 0; plain && at < end_line;) {
            size_t lf = bytes.find('\n', at);
            plain = lf != std::string::npos && lf < end_line && lf > at && bytes[lf - 1] == '\r' &&
                    bytes[at] != '.' && lf - at < 1000 && bytes.find('\0', at) > lf;
            at = lf + 1;
        }
        if (plain) FUZZ_CHECK(whole.stored == bytes.substr(0, end_line));
    }
    return 0;
}
