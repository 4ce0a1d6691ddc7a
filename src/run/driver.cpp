// The run driver: start-up in its fixed order, then the state machine over both phases.
#include "run/driver.h"

#include "link/server_link.h"
#include "platform/host.h"
#include "platform/stack.h"
#include "pop3/pop3_phase.h"
#include "session/options.h"
#include "session/status.h"
#include "session/usage.h"
#include "smtp/smtp_auth.h"
#include "smtp/smtp_phase.h"

namespace vk {

// Brings a run from its arguments to its exit status. Start-up settles the options, log and
// network stack in an order where later steps rely on earlier ones, then picks the first state.
// From there each state's function does its work and returns the state to follow, so the path
// through receiving and sending is decided in the phases and only dispatched here. The loop stops
// at End, and the exit status is handed to end_run.
SessionState run_state = SessionState::End;
void (*state_trace)(SessionState state) = nullptr;

namespace {

SessionState next_state(SessionState state) {
    switch (state) {
        case SessionState::End:
            return SessionState::End;
        case SessionState::PopStart:
            return pop_start();
        case SessionState::PopApop:
            return pop_apop();
        case SessionState::PopUserPass:
            return pop_user_pass();
        case SessionState::PopStat:
            return pop_stat();
        case SessionState::PopUidl:
            return pop_uidl();
        case SessionState::PopList:
            return pop_list();
        case SessionState::PopRetrieve:
            return pop_retrieve();
        case SessionState::PopDelete:
            return pop_delete();
        case SessionState::PopNext:
            return pop_next();
        case SessionState::PopQuit:
            return pop_quit();
        case SessionState::PopHandOver:
            return pop_hand_over();
        case SessionState::SmtpCount:
            return smtp_count();
        case SessionState::SmtpConnect:
            return smtp_connect();
        case SessionState::SmtpEhlo:
            return smtp_ehlo();
        case SessionState::SmtpAuth:
            return smtp_auth();
        case SessionState::SmtpHelo:
            return smtp_helo();
        case SessionState::SmtpEntry:
            return smtp_entry();
        case SessionState::SmtpSender:
            return smtp_sender();
        case SessionState::SmtpRecipient:
            return smtp_recipient();
        case SessionState::SmtpTextFile:
            return smtp_text_file();
        case SessionState::SmtpText:
            return smtp_text();
        case SessionState::SmtpNext:
            return smtp_next();
        case SessionState::SmtpFailed:
            return smtp_failed();
        case SessionState::SmtpQuit:
            return smtp_quit();
        case SessionState::SmtpHandOver:
            return smtp_hand_over();
    }
    // Reached only when the value matches no case above; the run then ends instead of looping on
    // it.
    return SessionState::End;
}

// --help: the usage text; --version: the banner and the TLS library a TLS connection
// would load. Neither starts the stack or writes a log; both end with 0.
[[noreturn]] void show_info(InfoRequest request) {
    if (request == InfoRequest::Help) {
        print_usage();
    } else {
        print_line(banner);
        char line[256];
        stack_tls_library(line, sizeof line);
        print_line(line);
    }
    end_run(0);
}

}  // namespace

void run_step() {
    run_state = next_state(run_state);
}

void run_states() {
    for (;;) {
        // Called before the test for End, so the hook sees the final End as well.
        if (state_trace != nullptr) state_trace(run_state);
        if (run_state == SessionState::End) return;
        run_step();
    }
}

void run_main(int argc, char** argv) {
    host_protect_process();
    break_install();
    // Log lines show seconds elapsed since this value, and the argument scan can already post an
    // error, so it is set first.
    start_time = clock_now();
    server_link.notice = post_link_notice;
    // Must precede the scan, which would refuse "--help" as an unknown option.
    InfoRequest request = info_request(argc, argv);
    if (request != InfoRequest::None) show_info(request);
    scan_arguments(argc, argv);
    host_wipe_stack();  // the scan's frames held the secrets of the arguments
    // The banner comes before the check, so it heads every argument error too.
    if (options.verbosity != 0) print_line(banner);
    // Needs the log path from the scan, and comes before the check so that an argument error is
    // logged below the heading.
    start_log();
    check_options(argc, argv);
    int stack_code = stack_start();
    if (stack_code != 0) end_run(stack_code);
    // An empty domain means -d gave none; the stack is asked only once it has started.
    if (options.domain[0] == '\0') stack_host_name(options.domain, sizeof options.domain);
    exit_status = 0;
    // "-r a -s b" starts with PopStart, "-s b -r a" with SmtpCount, because -r sets the flag only
    // while no SMTP server is set.
    run_state = opt(flag_receive_first) ? SessionState::PopStart : SessionState::SmtpCount;
    run_states();
    end_run(exit_status);
}

}  // namespace vk
