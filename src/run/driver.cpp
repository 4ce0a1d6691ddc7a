// The run driver: start-up in its fixed order, then the state machine over both phases.
#include "run/driver.h"

#include <cstdlib>

#include "link/server_link.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "pop3/pop3_phase.h"
#include "run/options.h"
#include "run/status.h"
#include "smtp/smtp_phase.h"

namespace vk {

int64_t start_time = 0;
SessionState run_state = SessionState::End;
int exit_status = 0;
void (*state_trace)(SessionState state) = nullptr;

// The stack registered its own exit work (aborting an open connection) when it started.
void end_run(int status) {
    std::exit(status);
}

void run_step() {
    switch (run_state) {
        case SessionState::End:
            break;
        case SessionState::PopStart:
            pop_start();
            break;
        case SessionState::PopApop:
            pop_apop();
            break;
        case SessionState::PopUserPass:
            pop_user_pass();
            break;
        case SessionState::PopStat:
            pop_stat();
            break;
        case SessionState::PopMessage:
            pop_message();
            break;
        case SessionState::PopDelete:
            pop_delete();
            break;
        case SessionState::PopNext:
            pop_next();
            break;
        case SessionState::PopQuit:
            pop_quit();
            break;
        case SessionState::PopHandOver:
            pop_hand_over();
            break;
        case SessionState::SmtpCount:
            smtp_count();
            break;
        case SessionState::SmtpConnect:
            smtp_connect();
            break;
        case SessionState::SmtpEhlo:
            smtp_ehlo();
            break;
        case SessionState::SmtpAuth:
            smtp_auth();
            break;
        case SessionState::SmtpHelo:
            smtp_helo();
            break;
        case SessionState::SmtpSender:
            smtp_sender();
            break;
        case SessionState::SmtpRecipients:
            smtp_recipients();
            break;
        case SessionState::SmtpText:
            smtp_text();
            break;
        case SessionState::SmtpNext:
            smtp_next();
            break;
        case SessionState::SmtpFailed:
            smtp_failed();
            break;
        case SessionState::SmtpQuit:
            smtp_quit();
            break;
        case SessionState::SmtpHandOver:
            smtp_hand_over();
            break;
    }
}

void run_states() {
    for (;;) {
        if (state_trace != nullptr) state_trace(run_state);
        if (run_state == SessionState::End) return;
        run_step();
    }
}

void run_main(int argc, char** argv) {
    break_install();
    start_time = clock_now();
    server_link.notice = post_link_notice;
    scan_arguments(argc, argv);
    // The banner comes before the check, so it heads every argument error too.
    if (options.verbosity != 0) print_line(banner);
    start_log();
    check_options(argc, argv);
    int stack_code = stack_start();
    if (stack_code != 0) end_run(stack_code);
    if (options.domain[0] == '\0') stack_host_name(options.domain, sizeof options.domain);
    exit_status = 0;
    run_state = opt(flag_receive_first) ? SessionState::PopStart : SessionState::SmtpCount;
    run_states();
    end_run(exit_status);
}

}  // namespace vk
