// The SMTP phase: one free function per state of the run.
#include "smtp/smtp_phase.h"

#include "run/driver.h"
#include "run/options.h"

namespace vk {

SmtpPhase smtp_phase;
File queue_file;

void smtp_count() {
    if (options.smtp_host == nullptr) {
        run_state = SessionState::SmtpHandOver;
        return;
    }
    run_state = SessionState::SmtpHandOver;
}

void smtp_connect() {
    run_state = SessionState::SmtpHandOver;
}
void smtp_ehlo() {
    run_state = SessionState::SmtpQuit;
}
void smtp_auth() {
    run_state = SessionState::SmtpQuit;
}
void smtp_helo() {
    run_state = SessionState::SmtpQuit;
}
void smtp_sender() {
    run_state = SessionState::SmtpQuit;
}
void smtp_recipients() {
    run_state = SessionState::SmtpQuit;
}
void smtp_text() {
    run_state = SessionState::SmtpQuit;
}
void smtp_next() {
    run_state = SessionState::SmtpQuit;
}
void smtp_failed() {
    run_state = SessionState::SmtpQuit;
}
void smtp_quit() {
    run_state = SessionState::SmtpHandOver;
}

void smtp_hand_over() {
    run_state = opt(flag_receive_first) ? SessionState::End : SessionState::PopStart;
}

}  // namespace vk
