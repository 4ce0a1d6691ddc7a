// The POP3 phase: greeting, login, STAT, then each message fetched, stored and deleted.
#include "pop3/pop3_phase.h"

#include "run/driver.h"
#include "run/options.h"

namespace vk {

PopPhase pop_phase;

void pop_start() {
    if (options.pop_host == nullptr) {
        run_state = SessionState::PopHandOver;
        return;
    }
    exit_status |= ExitPop;
    run_state = SessionState::PopQuit;
}

void pop_apop() {
    run_state = SessionState::PopQuit;
}
void pop_user_pass() {
    run_state = SessionState::PopQuit;
}
void pop_stat() {
    run_state = SessionState::PopQuit;
}
void pop_message() {
    run_state = SessionState::PopQuit;
}
void pop_delete() {
    run_state = SessionState::PopQuit;
}
void pop_next() {
    run_state = SessionState::PopQuit;
}
void pop_quit() {
    run_state = SessionState::PopHandOver;
}

void pop_hand_over() {
    run_state = opt(flag_receive_first) ? SessionState::SmtpCount : SessionState::End;
}

char* find_apop_time_stamp(char*) {
    return nullptr;
}

int64_t reply_number(const char*, int) {
    return 0;
}

}  // namespace vk
