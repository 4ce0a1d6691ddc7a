// The run's shared names: the start time, the exit status, the end.
#include "session/session.h"

#include <cstdlib>
#include <initializer_list>
#include <iterator>

namespace vk {

namespace {

using enum SessionState;

constexpr uint32_t leads_to(std::initializer_list<SessionState> states) {
    uint32_t bits = 0;
    for (SessionState s : states)
        bits |= 1u << static_cast<int>(s);
    return bits;
}

struct StateRow {
    SessionState state;
    uint32_t next;  // one bit for each state a step may return
};

// Each state, the states its step may return, and when. The step functions are named
// after their states (PopStart: pop_start) in pop3/pop3_phase.h, smtp/smtp_phase.h and
// smtp/smtp_auth.h; the run driver dispatches to them.
constexpr StateRow state_rows[] = {
    {End, 0},
    // Without pop_host: HandOver. Else the mail directory's lock (HandOver while another
    // run holds it), the link, the greeting (and a TLS upgrade): Apop with use_apop and
    // no OAuth token, else UserPass; HandOver when any of it fails.
    {PopStart, leads_to({PopApop, PopUserPass, PopHandOver})},
    // APOP: Stat accepted, Quit refused or a time stamp too long; UserPass without one.
    {PopApop, leads_to({PopStat, PopUserPass, PopQuit})},
    // USER and PASS, or AUTH with the OAuth token: Stat accepted, else Quit.
    {PopUserPass, leads_to({PopStat, PopQuit})},
    // STAT: Uidl with the record of fetched messages in use, else List, with messages
    // and a mail path ready; else Quit.
    {PopStat, leads_to({PopUidl, PopList, PopQuit})},
    // UIDL: Next with its listing classified by the record; List when it is refused or
    // unusable (every message fetched); Quit when the link failed.
    {PopUidl, leads_to({PopNext, PopList, PopQuit})},
    // LIST: Retrieve; Next for a message over MAX_MESSAGE_SIZE; Quit refused.
    {PopList, leads_to({PopRetrieve, PopNext, PopQuit})},
    // RETR into the message file: Delete when stored whole, else Quit.
    {PopRetrieve, leads_to({PopDelete, PopNext, PopQuit})},
    // DELE (none with leave_on_server): Next, Quit refused.
    {PopDelete, leads_to({PopNext, PopQuit})},
    // List while messages remain (passing over those the record knows with -ul; Delete
    // for them without), else Quit.
    {PopNext, leads_to({PopList, PopDelete, PopQuit})},
    // Stored messages made durable, QUIT, close: HandOver.
    {PopQuit, leads_to({PopHandOver})},
    // SmtpCount when this phase ran first, else End.
    {PopHandOver, leads_to({SmtpCount, End})},
    // Without smtp_host, with an empty or unreadable queue: HandOver; else Connect.
    {SmtpCount, leads_to({SmtpConnect, SmtpHandOver})},
    // The link and the greeting (and a TLS upgrade): Ehlo with esmtp_user, else Helo;
    // HandOver when either fails.
    {SmtpConnect, leads_to({SmtpEhlo, SmtpHelo, SmtpHandOver})},
    // EHLO: Auth with a password, else Entry; refused: Quit with a password or a lost
    // link, else RSET and Helo.
    {SmtpEhlo, leads_to({SmtpAuth, SmtpEntry, SmtpHelo, SmtpQuit})},
    // AUTH: Entry on success or under AnyAuth, else Quit.
    {SmtpAuth, leads_to({SmtpEntry, SmtpQuit})},
    // HELO: Entry accepted, else Quit.
    {SmtpHelo, leads_to({SmtpEntry, SmtpQuit})},
    // The entry locked and converted: Sender; Next for one passed over or failed.
    {SmtpEntry, leads_to({SmtpSender, SmtpNext})},
    // MAIL FROM: Recipient accepted, Quit refused; Next for a message failed before it.
    {SmtpSender, leads_to({SmtpRecipient, SmtpNext, SmtpQuit})},
    // One line of the list: RCPT TO and Recipient again; TextFile at its end or after a
    // refused or too long recipient.
    {SmtpRecipient, leads_to({SmtpRecipient, SmtpTextFile})},
    // Text with recipients and a text to send, else Failed.
    {SmtpTextFile, leads_to({SmtpText, SmtpFailed})},
    // DATA, the text, its reply: Next when taken (the files deleted), else Failed.
    {SmtpText, leads_to({SmtpNext, SmtpFailed})},
    // Entry for the next queue file; after the last, Quit.
    {SmtpNext, leads_to({SmtpEntry, SmtpQuit})},
    // RSET: Next accepted; Quit refused or with the link gone.
    {SmtpFailed, leads_to({SmtpNext, SmtpQuit})},
    // QUIT, close: HandOver.
    {SmtpQuit, leads_to({SmtpHandOver})},
    // End when the POP3 phase ran first, else PopStart.
    {SmtpHandOver, leads_to({PopStart, End})},
};

// Each state's row stands at the state's own place, one row a state.
constexpr bool rows_in_place() {
    for (size_t i = 0; i < std::size(state_rows); ++i)
        if (static_cast<size_t>(state_rows[i].state) != i) return false;
    return true;
}
static_assert(rows_in_place(), "state_rows: one row a state, in the order of SessionState");
static_assert(std::size(state_rows) == static_cast<size_t>(SmtpHandOver) + 1,
              "state_rows: a row for every state");

}  // namespace

bool state_leads_to(SessionState from, SessionState to) {
    return (state_rows[static_cast<size_t>(from)].next & (1u << static_cast<int>(to))) != 0;
}

int64_t start_time = 0;
int exit_status = 0;

// The stack registered its own exit work (aborting an open connection) when it started.
void end_run(int status) {
    std::exit(status);
}

}  // namespace vk
