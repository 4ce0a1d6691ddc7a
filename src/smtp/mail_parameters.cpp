// The MAIL FROM parameters, from the EHLO reply and a look at the message.
#include "smtp/mail_parameters.h"

#include <cstdio>
#include <cstring>

#include "link/server_extensions.h"
#include "platform/file.h"
#include "session/options.h"
#include "smtp/smtp_phase.h"
#include "smtp/transmit.h"

namespace vk {

namespace {

// The text is read for the look with a file of its own, so that queue_file keeps its
// place in the recipient list.
File survey_file;
TextOutput survey_output;

// " SIZE=" and 19 digits, " BODY=8BITMIME", " SMTPUTF8", the terminator.
char parameters[64];

// Eight bytes at a time: the look runs over every byte of every text sent.
bool eight_bit_bytes(const char* bytes, int length) {
    uint64_t seen = 0;
    int i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        seen |= word;
    }
    for (; i < length; ++i)
        seen |= static_cast<unsigned char>(bytes[i]);
    return (seen & 0x8080808080808080ull) != 0;
}

// Whether the file holds a byte above 127 from its read position on, looked at where the
// file layer holds it.
bool file_has_eight_bit(File& file) {
    for (;;) {
        const char* bytes = nullptr;
        int held = file_peek(file, bytes);
        if (held > 0) {
            if (eight_bit_bytes(bytes, held)) return true;
            file_consume(file, held);
        }
        int c = file_getc(file);  // refills
        if (c < 0) return false;
        if (c > 127) return true;
    }
}

}  // namespace

bool has_eight_bit(const char* text) {
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) > 127) return true;
    }
    return false;
}

bool survey_open_text(File& file, int64_t offset, bool size_wanted, TextSurvey& survey) {
    survey = TextSurvey{};
    bool ok = file_seek(file, offset);
    if (ok && !size_wanted) {
        // What the rewriting adds: a replaced From: and the X-Sender: field.
        survey.eight_bit =
            (options.from_address != nullptr && has_eight_bit(options.from_address)) ||
            (opt(flag_save_x_sender) && has_eight_bit(smtp_phase.envelope_sender)) ||
            file_has_eight_bit(file);
        return !file.failed;
    }
    text_output_start(survey_output);
    const char* bytes = nullptr;
    int length = 0;
    while (ok && (length = text_output_next(survey_output, file, bytes)) > 0) {
        survey.size += length;
        if (!survey.eight_bit) survey.eight_bit = eight_bit_bytes(bytes, length);
    }
    // The end line is not part of the message (RFC 1870 3); doubled dots still count.
    if (survey.size >= 3) survey.size -= 3;
    return ok && !file.failed;
}

bool survey_text(const char* path, int64_t offset, bool size_wanted, TextSurvey& survey) {
    survey = TextSurvey{};
    // The text file lies in the queue directory: a FIFO or a symlink to a device put in its
    // place must neither block the run nor be read for ever.
    if (!file_open_regular(survey_file, path, FileMode::ReadBinary)) return false;
    bool ok = survey_open_text(survey_file, offset, size_wanted, survey);
    file_close(survey_file);
    return ok;
}

const char* mail_parameters(const TextSurvey& survey, bool eight_bit_address) {
    int n = 0;
    parameters[0] = '\0';
    if (ehlo_lists(ext_size)) {
        n += std::snprintf(parameters + n, sizeof parameters - static_cast<size_t>(n), " SIZE=%lld",
                           static_cast<long long>(survey.size));
    }
    if (survey.eight_bit && ehlo_lists(ext_8bitmime)) {
        n += std::snprintf(parameters + n, sizeof parameters - static_cast<size_t>(n),
                           " BODY=8BITMIME");
    }
    if (eight_bit_address && ehlo_lists(ext_smtputf8)) {
        std::snprintf(parameters + n, sizeof parameters - static_cast<size_t>(n), " SMTPUTF8");
    }
    return parameters;
}

}  // namespace vk
