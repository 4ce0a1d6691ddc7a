// The POP3 phase of the run: one step per state.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace vk {

struct PopPhase {
    int64_t message_count = 0;    // first number of the STAT reply
    int64_t maildrop_size = 0;    // second number of the STAT reply (status text only)
    int64_t message_number = 0;   // n: 0 before the first message, then 1 .. message_count
    int64_t ahead_number = 0;     // pipelined: the last message whose LIST and RETR went out
    int64_t deleted_through = 0;  // messages up to this one were deleted (DELE accepted)
};

// Pipelined (PIPELINING = on), LIST and RETR of at most this many messages are on their
// way at once when the messages stay on the server; else only those of the next message,
// since its DELE must go before them.
constexpr int pop_window = 16;
extern PopPhase pop_phase;

// Each step does its work and returns the state that follows.
// PopStart: without pop_host PopHandOver; sets ExitPop, takes the lock on the mail
// directory (PopHandOver, posted, when another run holds it), opens the link and awaits
// the greeting: PopApop with use_apop, else PopUserPass; PopHandOver when either fails.
SessionState pop_start();
// PopApop: APOP with the greeting's time stamp: PopStat when accepted, else PopQuit;
// PopUserPass when the greeting has none; a time stamp too long for the digest is
// posted and goes to PopQuit.
SessionState pop_apop();
// PopUserPass: USER, then PASS: PopStat when both are accepted, else PopQuit. With
// AUTH_OAUTH2 set AUTH with the token instead (and no APOP before it).
SessionState pop_user_pass();
// PopStat: STAT, the count posted: PopList when there are messages and the message
// path is ready, else PopQuit (also for a negative count, which is posted). With the
// record of fetched messages in use (uid_record_wanted) PopUidl instead of the count.
SessionState pop_stat();
// PopUidl: UIDL, its listing classified by the record; the count of the messages to
// fetch posted (their sizes from LIST when some are known), and how many were fetched
// before: PopNext. Refused or unusable: the count of STAT, every message fetched, and a
// note saying why: PopList. PopQuit when the link failed.
SessionState pop_uidl();
// PopList: the next message's name, LIST (with PIPELINING the commands of the next
// messages sent ahead), Transferring posted with its size: PopRetrieve; PopQuit when
// LIST is refused. A message larger than MAX_MESSAGE_SIZE is posted as Skipping and
// left on the server: PopNext. With a limit set POP3 is never pipelined.
SessionState pop_list();
// PopRetrieve: the message file created, RETR, the text stored (and its mailbox entry
// written): PopDelete when the message is stored, else PopQuit.
SessionState pop_retrieve();
// PopDelete: DELE unless leave_on_server: PopNext when accepted or left on the server,
// else PopQuit.
SessionState pop_delete();
// PopNext: PopList while messages remain (passing over those the record knows with -ul;
// PopDelete for them without); after the last clears ExitPop: PopQuit.
SessionState pop_next();
// PopQuit: stored messages made durable (also with the link gone), then QUIT (only
// when that held; a refused QUIT sets ExitPop again), close: PopHandOver.
SessionState pop_quit();
// PopHandOver: lets the mail directory's lock go; SmtpCount when the POP3 phase ran
// first (receive_first), else End.
SessionState pop_hand_over();

// The APOP time stamp in a greeting line: from its first '<' to its last '>'. The line
// is cut after that '>'. nullptr when there is none.
char* find_apop_time_stamp(char* greeting);

// Decimal number after the count-th blank of a reply line (count 1 or 2): leading blanks
// and one sign allowed, no digits give 0; 0 when the line has fewer blanks. Read as
// 64 bits, saturating at INT64_MAX.
int64_t reply_number(const char* line, int count);

}  // namespace vk
