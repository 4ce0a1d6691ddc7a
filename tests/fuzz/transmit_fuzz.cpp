// The text-to-wire rewriting: whatever the queue file holds and whichever options are
// set, the text on the wire is well formed (lines of at most 998 characters ended by
// CR LF, no bare LF, no "." line before the end) and ends once with the "." line; the
// body comes through unchanged apart from the dot-stuffing and the line pieces.
#include <string>

#include "fuzz_support.h"
#include "platform/file.h"
#include "session/options.h"
#include "session/session.h"
#include "smtp/smtp_phase.h"
#include "smtp/transmit.h"

namespace {

vk::File file;
vk::TextOutput out;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t choice = in.byte();
    vk::reset_options();
    vk::start_time = 1767587400;
    if ((choice & 1) != 0) vk::options.flags |= vk::flag_add_date;
    if ((choice & 2) != 0) vk::options.flags |= vk::flag_save_x_sender;
    if ((choice & 4) != 0) vk::options.flags |= vk::flag_keep_bcc;
    if ((choice & 8) != 0) vk::options.from_address = "me@here.example";
    std::string sender(127, 's');
    if ((choice & 16) == 0) sender = "env@example.org";
    std::snprintf(vk::smtp_phase.envelope_sender, sizeof vk::smtp_phase.envelope_sender, "%s",
                  sender.c_str());

    const std::string path = fuzz::scratch_dir() + "text";
    fuzz::write_file(path, in.data, in.size);
    FUZZ_CHECK(vk::file_open(file, path.c_str(), vk::FileMode::ReadBinary));
    vk::text_output_start(out);
    std::string wire;
    const char* bytes = nullptr;
    for (int n; (n = vk::text_output_next(out, file, bytes)) > 0;) {
        FUZZ_CHECK(n <= 2 * vk::file_buffer_size);
        wire.append(bytes, static_cast<size_t>(n));
        // Added fields and CR LF for each line: never much more than the text.
        FUZZ_CHECK(wire.size() <= 3 * in.size + 2048);
    }
    FUZZ_CHECK(out.phase == vk::TextPhase::End);
    FUZZ_CHECK(vk::text_output_next(out, file, bytes) == 0);
    vk::file_close(file);

    FUZZ_CHECK(wire.size() >= 3 && wire.compare(wire.size() - 3, 3, ".\r\n") == 0);
    size_t lines_end = wire.size() - 3;
    FUZZ_CHECK(lines_end == 0 || wire.compare(lines_end - 2, 2, "\r\n") == 0);
    for (size_t at = 0; at < lines_end;) {
        size_t crlf = wire.find("\r\n", at);
        FUZZ_CHECK(crlf != std::string::npos && crlf < lines_end);
        std::string line = wire.substr(at, crlf - at);
        FUZZ_CHECK(line.size() <= 998);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(line != ".");
        at = crlf + 2;
    }
    // Without options, for a file of short lines and no BCC field, the wire text is the
    // file's lines as they stood: NUL bytes dropped, CR LF or LF made CR LF, a leading
    // dot doubled, an empty line added when the header never ended.
    if ((choice & 31) == 0) {
        std::string text;
        for (size_t i = 0; i < in.size; ++i) {
            if (in.data[i] != 0) text += static_cast<char>(in.data[i]);
        }
        std::string expected;
        bool header = true;
        bool simple = true;
        for (size_t at = 0; simple && at < text.size();) {
            size_t lf = text.find('\n', at);
            bool ended = lf != std::string::npos;
            size_t end = ended ? lf : text.size();
            std::string line = text.substr(at, end - at);
            if (ended && !line.empty() && line.back() == '\r') line.pop_back();
            simple = line.size() <= 990 &&
                     !(line.size() >= 4 && (line[0] | 32) == 'b' && (line[1] | 32) == 'c' &&
                       (line[2] | 32) == 'c' && line[3] == ':');
            // Resent- fields (in any case) make "Received:" the end of the header.
            std::string lower = line;
            for (char& c : lower)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower.compare(0, 7, "resent-") == 0) simple = false;
            if (header && ended && line.empty()) header = false;
            expected += (line.compare(0, 1, ".") == 0 ? "." : "") + line + "\r\n";
            at = end + 1;
        }
        if (header) expected += "\r\n";
        expected += ".\r\n";
        if (simple) FUZZ_CHECK(wire == expected);
    }
    return 0;
}
