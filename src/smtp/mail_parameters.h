// What MAIL FROM tells the server about a message (RFC 1870 SIZE, RFC 6152 8BITMIME,
// RFC 6531 SMTPUTF8), found by looking at the message before its transaction begins.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vk {

// Whether text holds a byte above 127.
bool has_eight_bit(const char* text);

// What a look at the message's text found.
struct TextSurvey {
    int64_t size = 0;        // bytes that go after DATA before the end line, doubled
                             // dots included: an upper estimate of RFC 1870's size
    bool eight_bit = false;  // a byte above 127 goes out in it
};

// Runs the text of the file at path, from offset on, through the rewriting that
// transmit_message does, without sending it. Uses a file and a TextOutput of its own.
// Without size_wanted only eight_bit is found, from the file's bytes and the fields the
// rewriting adds (size stays 0), which costs no rewriting. False when the file cannot
// be read.
bool survey_text(const char* path, int64_t offset, bool size_wanted, TextSurvey& survey);
// The same over file, open already (no second open of the same file); leaves it
// anywhere after offset.
bool survey_open_text(File& file, int64_t offset, bool size_wanted, TextSurvey& survey);

// The parameters after "MAIL FROM:<...>" (each with its leading blank; "" for none):
// SIZE=size when the server lists SIZE, BODY=8BITMIME when the text is 8-bit and the
// server lists 8BITMIME, SMTPUTF8 when an address is 8-bit and the server lists it.
// Points into a buffer of its own, valid until the next call.
const char* mail_parameters(const TextSurvey& survey, bool eight_bit_address);

}  // namespace vk
