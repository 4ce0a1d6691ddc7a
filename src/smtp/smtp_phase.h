// The SMTP phase: states 10 to 21 of the run. Each step does its work and sets run_state.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vk {

struct SmtpPhase {
    int64_t queue_count = 0;         // files found by the queue mask
    int64_t queue_bytes = 0;         // sum of their sizes
    int64_t message_number = 0;      // current message, from 1; counts every file attempted
    int64_t failed_count = 0;        // queue files that could not be sent
    int64_t entry_size = 0;          // size of the current queue entry, as found
    char queue_path[4096] = {};      // directory part of queue_mask + the current entry's name
    int name_position = 0;           // where the entry's name begins in queue_path
    int recipient_count = 0;         // list lines read for the current message
    char envelope_sender[128] = {};  // the sender line as written in the envelope
};
extern SmtpPhase smtp_phase;
extern File queue_file;  // the file being read for the current message

// Opens queue_path as queue_file and reads the sender line by the rule of queue_type
// into the reply buffer. Returns the sender text (up to its line end), or nullptr when
// the file cannot be read or breaks the rule; queue_file may be left open either way.
char* smtp_read_sender();

void smtp_count();       // 10
void smtp_connect();     // 11
void smtp_ehlo();        // 12
void smtp_auth();        // 13
void smtp_helo();        // 14
void smtp_sender();      // 15
void smtp_recipients();  // 16
void smtp_text();        // 17
void smtp_next();        // 18
void smtp_failed();      // 19
void smtp_quit();        // 20, continuing into 21
void smtp_hand_over();   // 21

}  // namespace vk
