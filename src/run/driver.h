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

// States 1..9 are the POP3 phase, 10..21 the SMTP phase, 0 ends the run.
enum class SessionState : uint8_t {
    End = 0,
    PopStart = 1,
    PopApop = 2,
    PopUserPass = 3,
    PopStat = 4,
    PopMessage = 5,
    PopDelete = 6,
    PopNext = 7,
    PopQuit = 8,
    PopHandOver = 9,
    SmtpCount = 10,
    SmtpConnect = 11,
    SmtpEhlo = 12,
    SmtpAuth = 13,
    SmtpHelo = 14,
    SmtpSender = 15,
    SmtpRecipients = 16,
    SmtpText = 17,
    SmtpNext = 18,
    SmtpFailed = 19,
    SmtpQuit = 20,
    SmtpHandOver = 21,
};

extern int64_t start_time;      // seconds since 1970, read once at start
extern SessionState run_state;  // the current state; each step names its successor
extern int exit_status;         // built by the phases (ExitPop, ExitSmtp)

// Ends the process with status after the platform's exit work (stack abort).
[[noreturn]] void end_run(int status);

// Runs one state's step (the single dispatch over SessionState).
void run_step();

// Walks the states from run_state until End. A test hook, when set, sees each state
// entered (nullptr for none).
extern void (*state_trace)(SessionState state);
void run_states();

// The whole run: start-up in order, then the state loop; never returns.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace vk
