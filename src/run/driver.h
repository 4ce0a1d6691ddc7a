// The run driver: start-up, the state machine over both phases, the exit status.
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
// Each phase begins in its first state and leaves through its hand-over state.
enum class SessionState : uint8_t {
    End,
    PopStart,
    PopApop,
    PopUserPass,
    PopStat,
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

extern int64_t start_time;      // seconds since 1970, read once at start
extern SessionState run_state;  // the current state; only run_step assigns it
extern int exit_status;         // built by the phases (ExitPop, ExitSmtp)

// Ends the process with status after the platform's exit work (stack abort).
[[noreturn]] void end_run(int status);

// Runs the step of run_state and makes the state it returns the current one (the
// single dispatch over SessionState).
void run_step();

// Walks the states from run_state until End. A test hook, when set, sees each state
// entered (nullptr for none).
extern void (*state_trace)(SessionState state);
void run_states();

// The whole run: start-up in order, then the state loop; never returns.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace vk
