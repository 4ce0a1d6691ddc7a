// The POP3 phase of the run: one step per state.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace vk {

struct PopPhase {
    int64_t message_count = 0;    // first number of the STAT reply
    int64_t maildrop_size = 0;    // second number of the STAT reply (status text only)
    int64_t message_number = 0;   // n: 0 before the first message, then 1 .. message_count
    int64_t ahead_number = 0;     // pipelined: the last message whose LIST (and RETR) went out
    int64_t deleted_through = 0;  // messages up to this one were deleted (DELE accepted)
    int64_t listed_size = -1;     // the size of message n that its LIST reply gave
    int64_t window_count = 0;     // the messages to fetch and their bytes, for the window's
    int64_t window_bytes = 0;     // mean size: STAT's, or the new ones' when the record knows some
};

// Pipelined (PIPELINING = on), LIST and RETR of at most pop_window messages are on their
// way at once when the messages stay on the server, and of no more than pop_window_bytes
// of text by the mean size of the messages to fetch (STAT's, or by LIST that of those the
// record does not know; at least one message): many small messages fill the round trip
// (4 MiB: 200 MB/s at 20 ms), and large ones do not pile up unread behind the one being
// stored. When messages are deleted only those of the next message go,
// since its DELE must go before them.
constexpr int pop_window = 256;
constexpr int64_t pop_window_bytes = 4 * 1024 * 1024;
extern PopPhase pop_phase;

// Each step does its work and returns the state that follows; which states may follow,
// and when, is the table in session/session.cpp.
// PopStart: sets ExitPop, takes the lock on the mail directory (posted when another run
// holds it), opens the link and awaits the greeting.
SessionState pop_start();
// PopApop: APOP with the greeting's time stamp (one too long for the digest is posted).
SessionState pop_apop();
// PopUserPass: USER, then PASS; with AUTH_OAUTH2 set AUTH with the token instead.
// Pipelined, USER, PASS and STAT (and UIDL) go out together (APOP and STAT likewise).
SessionState pop_user_pass();
// PopStat: STAT, the count posted (a negative one as an error), the message path
// prepared; with the record of fetched messages in use (uid_record_wanted) UIDL comes
// next instead of the count.
SessionState pop_stat();
// PopUidl: UIDL, its listing classified by the record; the count of the messages to
// fetch posted (their sizes from LIST when some are known), and how many were fetched
// before. Refused or unusable: the count of STAT, every message fetched, and a note
// saying why.
SessionState pop_uidl();
// PopList: the next message's name, LIST (with PIPELINING the commands of the next
// messages sent ahead), Transferring posted with its size. A message larger than
// MAX_MESSAGE_SIZE is posted as Skipping and left on the server. With a limit set POP3
// is never pipelined.
SessionState pop_list();
// PopRetrieve: the message file created (or the delivery command started), RETR, the
// text stored (and its mailbox entry written); a message the delivery command deferred
// (exit 75) stays on the server.
SessionState pop_retrieve();
// PopDelete: DELE, unless leave_on_server.
SessionState pop_delete();
// PopNext: passes over the messages the record knows (with -ul; without, they are
// deleted); after the last clears ExitPop unless the delivery command deferred a message.
SessionState pop_next();
// PopQuit: stored messages made durable (also with the link gone), then QUIT (only
// when that held; a refused QUIT sets ExitPop again), close.
SessionState pop_quit();
// PopHandOver: lets the mail directory's lock go.
SessionState pop_hand_over();

// The APOP time stamp in a greeting line: from its first '<' to its last '>'. The line
// is cut after that '>'. nullptr when there is none.
char* find_apop_time_stamp(char* greeting);

// Decimal number after the count-th blank of a reply line (count 1 or 2): leading blanks
// and one sign allowed, no digits give 0; 0 when the line has fewer blanks. Read as
// 64 bits, saturating at INT64_MAX.
int64_t reply_number(const char* line, int count);

}  // namespace vk
