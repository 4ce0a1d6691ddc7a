// The run state machine: the walk of states over both phases.
#include "run/driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "platform/stack.h"
#include "session/options.h"

namespace {

namespace fs = std::filesystem;

using S = vk::SessionState;
using Walk = std::vector<S>;

Walk walk;

// Records the walk; every step must be one that the state table lists.
void record_state(S state) {
    if (!walk.empty()) {
        EXPECT_TRUE(vk::state_leads_to(walk.back(), state))
            << static_cast<int>(walk.back()) << " -> " << static_cast<int>(state);
    }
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

namespace {

// Serves the next connections on listener, one script each: every line the client sends
// is answered with the reply that the script gives for its first word ("" answers at
// once, as the greeting; "." for the end of a message text). Stops at QUIT.
struct ScriptedPeer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;

    using Script = std::vector<std::pair<std::string, std::string>>;

    void start(std::vector<Script> sessions) {
        listener = test::loopback_socket(2, port);
        // A run that never connects, or stops talking, must not hang the test: accept
        // and every read give up after a few seconds.
        timeval wait{5, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread = std::thread([this, sessions] {
            for (const Script& script : sessions)
                serve(script);
        });
    }
    static void answer(int peer, const Script& script, const std::string& line) {
        for (const auto& [word, reply] : script) {
            if (word.empty() != line.empty()) continue;  // "" is the greeting alone
            if (line.compare(0, word.size(), word) == 0) {
                send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
                return;
            }
        }
    }
    void serve(const Script& script) {
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        timeval wait{5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        answer(peer, script, "");
        std::string held;
        char bytes[4096];
        bool quit = false;
        while (!quit) {
            ssize_t n = recv(peer, bytes, sizeof bytes, 0);
            if (n <= 0) break;
            held.append(bytes, static_cast<size_t>(n));
            for (size_t lf; !quit && (lf = held.find('\n')) != std::string::npos;) {
                std::string line = held.substr(0, lf + 1);
                held.erase(0, lf + 1);
                quit = line.rfind("QUIT", 0) == 0;
                answer(peer, script, line);
            }
        }
        close(peer);
    }
    void stop() {
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

}  // namespace

// A whole run through both phases passes every state through the dispatcher: one
// recipient a step, and the POP3 phase's QUIT hands over by a state of its own.
TEST(DriverTest, WholeRunWalksEveryStateByName) {
    unsetenv("VOSKEL_TCP_CFG");
    ASSERT_EQ(vk::stack_start(), 0);
    fs::path dir = fs::temp_directory_path() /
                   ("voskel-driver-walk-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "queue");
    fs::create_directories(dir / "mail");
    std::ofstream(dir / "queue" / "one.msg", std::ios::binary)
        << "ann@x\r\nbob@y\r\ncid@z\r\n\r\nSubject: hi\r\n\r\ntext\r\n";
    std::string mask = (dir / "queue" / "*.msg").string();
    std::string mail = (dir / "mail").string() + "/";

    ScriptedPeer peer;
    peer.start({
        {{"", "220 smtp ready\r\n"},
         {"HELO", "250 hello\r\n"},
         {"MAIL", "250 ok\r\n"},
         {"RCPT", "250 ok\r\n"},
         {"DATA", "354 go on\r\n"},
         {".\r\n", "250 queued\r\n"},
         {"QUIT", "221 bye\r\n"}},
        {{"", "+OK pop ready\r\n"},
         {"USER", "+OK\r\n"},
         {"PASS", "+OK\r\n"},
         {"STAT", "+OK 1 9\r\n"},
         {"LIST", "+OK 1 9\r\n"},
         {"RETR", "+OK\r\nSubject: m\r\n\r\nbody\r\n.\r\n"},
         {"DELE", "+OK\r\n"},
         {"QUIT", "+OK bye\r\n"}},
    });

    vk::reset_options();
    vk::options.verbosity = 0;
    vk::set_queue_type(vk::QueueType::Uupc);
    vk::options.smtp_host = "127.0.0.1";
    vk::options.smtp_port = peer.port;
    vk::options.queue_mask = mask.c_str();
    std::snprintf(vk::options.domain, sizeof vk::options.domain, "here");
    vk::options.pop_host = "127.0.0.1";
    vk::options.pop_port = peer.port;
    vk::options.pop_user = "u";
    vk::options.pop_password = "p";
    vk::options.mail_path = mail.c_str();

    const Walk expected = {
        S::SmtpCount,     S::SmtpConnect,   S::SmtpHelo,      S::SmtpEntry,    S::SmtpSender,
        S::SmtpRecipient, S::SmtpRecipient, S::SmtpRecipient, S::SmtpTextFile, S::SmtpText,
        S::SmtpNext,      S::SmtpQuit,      S::SmtpHandOver,  S::PopStart,     S::PopUserPass,
        S::PopStat,       S::PopList,       S::PopRetrieve,   S::PopDelete,    S::PopNext,
        S::PopQuit,       S::PopHandOver,   S::End,
    };
    EXPECT_EQ(run_walk(), expected);
    EXPECT_EQ(vk::exit_status, 0);
    EXPECT_FALSE(fs::exists(dir / "queue" / "one.msg"));  // sent, so removed
    int stored = 0;
    for (const auto& entry : fs::directory_iterator(dir / "mail"))
        stored += entry.path().extension() == ".msg";
    EXPECT_EQ(stored, 1);
    peer.stop();
    vk::reset_options();
    fs::remove_all(dir);
}
