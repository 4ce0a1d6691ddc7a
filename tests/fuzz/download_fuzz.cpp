// The download's byte automaton: however the server's bytes are split into reads, the
// stored file and the place of the end line are the same as for one read of them all,
// and they are what a plain model of the rules gives.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pop3/message_body.h"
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

    // And what is stored is the text by the rules, byte by byte: a leading dot dropped,
    // the end line "." CR, NUL bytes dropped (they also end a line start), every line end
    // (LF, or CR LF with nothing between them) stored as CR LF, any other CR kept. Before
    // the end line only whole lines and pieces are written.
    std::string model;
    long model_end = -1;
    uint8_t previous = '\n';
    bool dot = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(bytes[i]);
        if (b == 0) {
            previous = 0;
            dot = false;
            continue;
        }
        if (b == '.' && previous == '\n') {
            previous = b;
            dot = true;
            continue;
        }
        if (dot && b == '\r') {
            model_end = static_cast<long>(i) + 1;
            break;
        }
        dot = false;
        if (b == '\n') {
            if (previous == '\r') model.pop_back();
            model += "\r\n";
        } else {
            model += static_cast<char>(b);
        }
        previous = b;
    }
    FUZZ_CHECK(whole.end == model_end);
    if (model_end >= 0) {
        FUZZ_CHECK(whole.stored == model);
    } else {
        FUZZ_CHECK(model.compare(0, whole.stored.size(), whole.stored) == 0);
    }
    return 0;
}
