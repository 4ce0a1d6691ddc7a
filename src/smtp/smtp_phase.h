// The SMTP phase of the run: one step per state.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "run/driver.h"

namespace vk {

struct SmtpPhase {
    int64_t queue_count = 0;              // files found by the queue mask
    int64_t queue_bytes = 0;              // sum of their sizes
    int64_t message_number = 0;           // current message, from 1; counts every file attempted
    int64_t failed_count = 0;             // queue files that could not be sent
    int64_t entry_size = 0;               // size of the current queue entry, as found
    char queue_path[max_path] = {};       // directory part of queue_mask + the entry's name
    int name_position = 0;                // where the entry's name begins in queue_path
    char twin_path[max_path] = {};        // FreeEmacs: the entry's twin (its work name)
    const char* envelope_path = nullptr;  // the file that holds the envelope: queue_path,
                                          // or twin_path for FreeEmacs
    int recipient_count = 0;              // list lines read for the current message
    char envelope_sender[128] = {};       // the sender line as written in the envelope
};
extern SmtpPhase smtp_phase;
extern File queue_file;  // the file being read for the current message

// Opens path as queue_file and reads the sender line by the rule of queue_type into the
// reply buffer. Returns the sender text (up to its line end), or nullptr when the file
// cannot be read or breaks the rule; queue_file may be left open either way.
char* smtp_read_sender(const char* path);

// Each step does its work and returns the state that follows.
// SmtpCount: without smtp_host SmtpHandOver. Otherwise counts queue_mask's files and
// sizes, posts SendCount: SmtpHandOver for an empty queue, else SmtpConnect with the
// search at its first entry.
SessionState smtp_count();
// SmtpConnect: sets ExitSmtp, opens the link and awaits the "2" greeting: SmtpEhlo with
// esmtp_user, else SmtpHelo; SmtpHandOver when the open or the greeting fails.
SessionState smtp_connect();
// SmtpEhlo: EHLO. Accepted: SmtpAuth with a password, else SmtpEntry. Refused: SmtpQuit
// with a password or a lost link, else RSET and SmtpHelo.
SessionState smtp_ehlo();
// SmtpAuth (smtp_auth.cpp): CRAM-MD5, LOGIN, PLAIN, each when chosen or under AnyAuth
// until one succeeds (credentials masked in the log). SmtpEntry on success or under
// AnyAuth, else SmtpQuit.
SessionState smtp_auth();
// SmtpHelo: HELO; SmtpEntry when accepted, else SmtpQuit.
SessionState smtp_helo();
// SmtpEntry: posts Transferring for the current entry, sets queue_path and
// envelope_path (the twin for FreeEmacs) and converts a plain file: SmtpSender. A path
// that does not fit, a FreeEmacs entry that is itself a twin (its own work name) or a
// failed conversion counts as failed with FileError: SmtpNext.
SessionState smtp_entry();
// SmtpSender: reads the sender from envelope_path (keeping it in envelope_sender) and
// sends MAIL FROM: SmtpRecipient accepted, SmtpQuit refused; a file that breaks its
// layout counts as failed with FileError: SmtpNext.
SessionState smtp_sender();
// SmtpRecipient: one line of the recipient list: RCPT TO for an address to send, then
// SmtpRecipient again; SmtpTextFile at the list's end, after a refused recipient or for
// an address too long for a command line (FileError), those two with no recipient
// counted.
SessionState smtp_recipient();
// SmtpTextFile: for FreeEmacs opens the text file at queue_path: SmtpText with
// recipients and a text to send, else SmtpFailed (FileError when there is no text).
SessionState smtp_text_file();
// SmtpText: DATA, transmit_message, the reply to the text (at least 600 s unless the
// socket delay is 0 or longer); on "2" deletes the message's files: SmtpNext, else
// SmtpFailed.
SessionState smtp_text();
// SmtpNext: SmtpEntry for the next queue entry; after the last, clears ExitSmtp when
// none failed: SmtpQuit.
SessionState smtp_next();
// SmtpFailed: closes queue_file; with the link gone SmtpQuit; else counts the failure,
// RSET: SmtpNext when accepted, else SmtpQuit.
SessionState smtp_failed();
// SmtpQuit: QUIT while link_status is 0, close_server: SmtpHandOver.
SessionState smtp_quit();
// SmtpHandOver: End when the POP3 phase ran first (receive_first), else PopStart.
SessionState smtp_hand_over();

}  // namespace vk
