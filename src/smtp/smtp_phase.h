// The SMTP phase of the run: one step per state.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "session/session.h"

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
                                          // twin_path for FreeEmacs, for Plain work_path
                                          // (or queue_path when it is in memory)
    int recipient_count = 0;              // list lines read for the current message
    char envelope_sender[128] = {};       // the sender line as written in the envelope
    char work_path[max_path] = {};        // Plain: the conversion's work file, which holds
                                          // the envelope and is sent from
    bool converted = false;               // Plain: the work file holds the entry's
                                          // rewritten form, not yet sent
    bool in_memory = false;               // Plain: the envelope is in memory and the text
                                          // is sent from the queue file, not yet sent
    FileLock entry_lock;                  // held on the current entry until it is done
};
extern SmtpPhase smtp_phase;

// Each step does its work and returns the state that follows; which states may follow,
// and when, is the table in session/session.cpp.
// SmtpCount: removes the work files that a killed run left in the queue directory (each
// under its queue file's lock; said at verbosity 4 and in the log), counts queue_mask's
// files and sizes, posts SendCount, and leaves the search at its first entry. A queue
// directory that is missing or cannot be read posts FileError (the directory, and which
// of the two) and sets ExitSmtp, without a count.
SessionState smtp_count();
// SmtpConnect: sets ExitSmtp, opens the link and awaits the "2" greeting.
SessionState smtp_connect();
// SmtpEhlo: EHLO; refused without a password, RSET before HELO.
SessionState smtp_ehlo();
// SmtpHelo: HELO.
SessionState smtp_helo();
// SmtpEntry: sets queue_path and locks the entry: one that another run holds or that
// has gone since the search, and a FreeEmacs entry that is itself a twin (its own work
// name), are passed over silently. Then posts Transferring, sets envelope_path (the twin
// for FreeEmacs, the work file for Plain) and converts a plain file into its work file.
// A path that does not fit, a queue file (or twin) that this run could not delete once
// sent (queue_file_removable), or a failed conversion counts as failed with FileError naming
// it, nothing sent.
SessionState smtp_entry();
// SmtpSender: reads the sender from envelope_path (keeping it in envelope_sender) and
// sends MAIL FROM, with the parameters the EHLO reply allows (mail_parameters). A file
// that breaks its layout counts as failed with FileError, and so does, with ServerError,
// a message whose envelope holds an address not in ASCII for a server without SMTPUTF8,
// or whose text is larger than the SIZE the server announced, before MAIL FROM.
SessionState smtp_sender();
// SmtpRecipient: one line of the recipient list: RCPT TO for an address to send. After
// a refused recipient or for an address too long for a command line (FileError) no
// recipient is counted.
SessionState smtp_recipient();
// SmtpTextFile: for FreeEmacs opens the text file at queue_path (FileError when there
// is no text).
SessionState smtp_text_file();
// SmtpText: DATA, transmit_message, the reply to the text (at least 600 s unless the
// socket delay is 0 or longer); on "2" deletes the message's files (a file that cannot
// be deleted counts as failed, with FileError and its path).
SessionState smtp_text();
// SmtpNext: ends the current entry (end_queue_entry); after the last, clears ExitSmtp
// when none failed.
SessionState smtp_next();
// SmtpFailed: closes queue_file; with the link up counts the failure and sends RSET.
SessionState smtp_failed();
// SmtpQuit: ends the current entry (end_queue_entry), QUIT while link_status is 0,
// close_server.
SessionState smtp_quit();
// Closes queue_file; a plain entry converted but not sent gets its rewritten form in
// its place (synced, with the queue file's permission bits, renamed over it); releases
// the entry's lock (that of a file deleted once sent only while the next text is taken,
// or at SmtpQuit). Nothing when no entry is held.
void end_queue_entry();
// SmtpHandOver: hands over to the POP3 phase when it has not run yet.
SessionState smtp_hand_over();

}  // namespace vk
