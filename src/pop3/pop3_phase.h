// The POP3 phase: states 1 to 9 of the run. Each step does its work and sets run_state.
#pragma once

#include <cstdint>

namespace vk {

struct PopPhase {
    int64_t message_count = 0;   // first number of the STAT reply
    int64_t maildrop_size = 0;   // second number of the STAT reply (status text only)
    int64_t message_number = 0;  // n: 0 before the first message, then 1 .. message_count
};
extern PopPhase pop_phase;

void pop_start();      // 1: skip without pop_host; set ExitPop; open; greeting
void pop_apop();       // 2: APOP, or 3 when the greeting has no time stamp; a time stamp
                       //    too long for the digest is posted and ends the phase (8)
void pop_user_pass();  // 3
void pop_stat();       // 4: count posted; a negative count is posted and ends the phase
void pop_message();    // 5: LIST, status, file, RETR, store
void pop_delete();     // 6
void pop_next();       // 7
void pop_quit();       // 8: stored messages synced, then QUIT (only when the sync held; a
                       //    refused QUIT sets ExitPop again),
                       //    close; continuing into 9
void pop_hand_over();  // 9

// The APOP time stamp in a greeting line: from its first '<' to its last '>'. The line
// is cut after that '>'. nullptr when there is none.
char* find_apop_time_stamp(char* greeting);

// Decimal number after the count-th blank of a reply line (count 1 or 2): leading blanks
// and one sign allowed, no digits give 0; 0 when the line has fewer blanks. Read as
// 64 bits, saturating at INT64_MAX.
int64_t reply_number(const char* line, int count);

}  // namespace vk
