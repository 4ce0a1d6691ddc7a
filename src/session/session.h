// The run's shared names: the states, the exit statuses, the start time, the end.
#pragma once

#include <cstdint>

namespace vk {

// Exit statuses: 0 no error; 1..5 the stack's start code; 6 file; 7 arguments;
// the bits below for a phase that did not complete.
constexpr int exit_file = 6;
constexpr int exit_arguments = 7;
constexpr int ExitPop = 8;
constexpr int ExitSmtp = 16;

// The states of the run: the POP3 phase (Pop...), the SMTP phase (Smtp...), and End.
// Each phase begins in its first state and leaves through its hand-over state. Where
// each state leads, and when, is said once: the table state_rows in session.cpp, which
// the tests that walk the states check every step against (state_leads_to).
enum class SessionState : uint8_t {
    End,
    PopStart,
    PopApop,
    PopUserPass,
    PopStat,
    PopUidl,
    PopList,
    PopRetrieve,
    PopDelete,
    PopNext,
    PopQuit,
    PopHandOver,
    SmtpCount,
    SmtpConnect,
    SmtpEhlo,
    SmtpAuth,
    SmtpHelo,
    SmtpEntry,
    SmtpSender,
    SmtpRecipient,
    SmtpTextFile,
    SmtpText,
    SmtpNext,
    SmtpFailed,
    SmtpQuit,
    SmtpHandOver,
};

// Whether the table lets a step of state from return to (for the tests of the walks).
bool state_leads_to(SessionState from, SessionState to);

extern int64_t start_time;  // seconds since 1970, read once at start
extern int exit_status;     // built by the phases (ExitPop, ExitSmtp)

// Ends the process with status after the platform's exit work (stack abort).
[[noreturn]] void end_run(int status);

}  // namespace vk
