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
    char queue_path[max_path] = {};  // directory part of queue_mask + the entry's name (for
                                     // FreeEmacs the twin's work name while it is read)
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

// State 10: without smtp_host goes to 21. Otherwise counts queue_mask's files and
// sizes, posts SendCount, and goes to 21 for an empty queue, else to 11 with the search
// at its first entry.
void smtp_count();
// State 11: sets ExitSmtp, opens the link and awaits the "2" greeting: 12 with
// esmtp_user, else 14; 21 when the open or the greeting fails.
void smtp_connect();
// State 12: EHLO. Accepted: 13 with a password, else 15. Refused: 20 with a password
// or a lost link, else RSET and 14.
void smtp_ehlo();
// State 13 (smtp_auth.cpp): CRAM-MD5, LOGIN, PLAIN, each when chosen or under AnyAuth
// until one succeeds (credentials masked in the log). 15 on success or under AnyAuth,
// else 20.
void smtp_auth();
// State 14: HELO; 15 when accepted, else 20.
void smtp_helo();
// State 15: posts Transferring, converts a plain file, reads the sender (keeping it in
// envelope_sender) and sends MAIL FROM: 16 accepted, 20 refused; a file that breaks
// its layout counts as failed with FileError and goes to 18, as does a FreeEmacs entry
// that is itself a twin (its own work name).
void smtp_sender();
// State 16: RCPT TO for each recipient line; for FreeEmacs opens the text file. 17 with
// recipients and a text to send, else 19 (FileError when there is no text, or for an
// address too long for a command line).
void smtp_recipients();
// State 17: DATA, transmit_message, the reply to the text (at least 600 s unless the
// socket delay is 0 or longer); on "2" deletes the message's files and goes to 18,
// else 19.
void smtp_text();
// State 18: the next queue entry (15); after the last, clears ExitSmtp when none
// failed and goes to 20.
void smtp_next();
// State 19: closes queue_file; with the link gone 20; else counts the failure, RSET,
// and 18 when accepted, else 20.
void smtp_failed();
// State 20: QUIT while link_status is 0, close_server, then 21.
void smtp_quit();
// State 21: End when the POP3 phase ran first (receive_first), else PopStart.
void smtp_hand_over();

}  // namespace vk
