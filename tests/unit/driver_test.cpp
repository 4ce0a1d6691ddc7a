// The run state machine: the walk of states over both phases.
#include "run/driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/stack.h"
#include "run/options.h"

namespace {

namespace fs = std::filesystem;

using S = vk::SessionState;
using Walk = std::vector<S>;

Walk walk;

void record_state(S state) {
    walk.push_back(state);
}

// Walks the states from the phase that the options name first; returns the walk.
Walk run_walk() {
    vk::exit_status = 0;
    vk::run_state =
        vk::opt(vk::flag_receive_first) ? vk::SessionState::PopStart : vk::SessionState::SmtpCount;
    walk.clear();
    vk::state_trace = record_state;
    vk::run_states();
    vk::state_trace = nullptr;
    return walk;
}

TEST(DriverTest, PhaseOrderWithoutServers) {
    struct {
        bool receive_first;
        Walk states;
    } const cases[] = {
        {false, {S::SmtpCount, S::SmtpHandOver, S::PopStart, S::PopHandOver, S::End}},
        {true, {S::PopStart, S::PopHandOver, S::SmtpCount, S::SmtpHandOver, S::End}},
    };
    for (const auto& c : cases) {
        vk::reset_options();
        if (c.receive_first) vk::options.flags |= vk::flag_receive_first;
        EXPECT_EQ(run_walk(), c.states);
        EXPECT_EQ(vk::exit_status, 0);  // a phase without its server leaves no bit
    }
}

// A failing phase still hands over to the other one; its bit stays in the exit status.
// The servers refuse the connection (a port bound but not listening); the queue is a
// directory with one file, or none.
TEST(DriverTest, FailingPhasesHandOverAndLeaveTheirBits) {
    unsetenv("VOSKEL_TCP_CFG");
    ASSERT_EQ(vk::stack_start(), 0);
    int refusing = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);

    fs::path dir = fs::temp_directory_path() /
                   ("voskel-driver-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "queue");
    std::ofstream(dir / "queue" / "one.msg") << "From: a@b\n\ntext\n";
    std::string one_file = (dir / "queue" / "*.msg").string();
    std::string empty = (dir / "queue" / "*.none").string();

    struct {
        bool receive_first;
        bool pop;
        const char* queue;  // nullptr: no SMTP server
        Walk states;
        int exit_status;
    } const cases[] = {
        {true,
         true,
         nullptr,
         {S::PopStart, S::PopHandOver, S::SmtpCount, S::SmtpHandOver, S::End},
         vk::ExitPop},
        // an empty queue sets no bit
        {false,
         false,
         empty.c_str(),
         {S::SmtpCount, S::SmtpHandOver, S::PopStart, S::PopHandOver, S::End},
         0},
        {false,
         true,
         empty.c_str(),
         {S::SmtpCount, S::SmtpHandOver, S::PopStart, S::PopHandOver, S::End},
         vk::ExitPop},
        {false,
         false,
         one_file.c_str(),
         {S::SmtpCount, S::SmtpConnect, S::SmtpHandOver, S::PopStart, S::PopHandOver, S::End},
         vk::ExitSmtp},
        {true,
         true,
         one_file.c_str(),
         {S::PopStart, S::PopHandOver, S::SmtpCount, S::SmtpConnect, S::SmtpHandOver, S::End},
         vk::ExitPop | vk::ExitSmtp},
    };
    for (const auto& c : cases) {
        vk::reset_options();
        vk::options.verbosity = 0;
        if (c.receive_first) vk::options.flags |= vk::flag_receive_first;
        if (c.pop) {
            vk::options.pop_host = "127.0.0.1";
            vk::options.pop_port = port;
            vk::options.pop_user = "u";
            vk::options.pop_password = "p";
            vk::options.mail_path = "mail/";
        }
        if (c.queue != nullptr) {
            vk::options.smtp_host = "127.0.0.1";
            vk::options.smtp_port = port;
            vk::options.queue_mask = c.queue;
        }
        SCOPED_TRACE(::testing::Message() << c.receive_first << c.pop << (c.queue != nullptr));
        EXPECT_EQ(run_walk(), c.states);
        EXPECT_EQ(vk::exit_status, c.exit_status);
    }
    close(refusing);
    fs::remove_all(dir);
}

}  // namespace
