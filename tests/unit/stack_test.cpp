// The stack against loopback peers made here: a listening socket on 127.0.0.1 and a
// thread that plays scripted bytes, so line framing, waits and time-outs are seen as
// the program sees them over a real TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "loopback.h"
#include "platform/stack.h"
#include "platform/stack_internal.h"

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One step of a peer's script: bytes to send, a pause in milliseconds, or the end.
struct Step {
    std::string send;
    int pause_ms = 0;
};

// A one-connection loopback server: accepts, plays its steps, then either closes or
// (stay_open) keeps reading until the client closes, recording everything it got.
struct Peer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    std::string received;
    bool saw_reset = false;

    void start(std::vector<Step> steps, bool stay_open) {
        listener = test::loopback_socket(4, port);
        ASSERT_GE(listener, 0);
        thread = std::thread([this, steps, stay_open] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            for (const Step& step : steps) {
                if (step.pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
                size_t sent = 0;
                while (sent < step.send.size()) {
                    ssize_t n =
                        send(fd, step.send.data() + sent, step.send.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
            if (stay_open) {
                char buffer[65536];
                for (;;) {
                    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n < 0 && errno == ECONNRESET) saw_reset = true;
                    if (n <= 0) break;
                    received.append(buffer, static_cast<size_t>(n));
                }
            }
            close(fd);
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        listener = -1;
    }
    ~Peer() { join(); }
};

class StackTest : public ::testing::Test {
   protected:
    void SetUp() override {
        unsetenv("VOSKEL_TCP_CFG");
        ASSERT_EQ(stack_start(), 0);
    }
    void TearDown() override {
        stack_abort(c);
        peer.join();
        stack_config_load(nullptr);
    }
    // Starts the peer and opens the connection to it in line mode.
    void connect(std::vector<Step> steps, bool stay_open = false) {
        peer.start(std::move(steps), stay_open);
        ASSERT_EQ(stack_resolve("127.0.0.1"), 1);
        ASSERT_TRUE(stack_open(c, peer.port, "127.0.0.1"));
        int16_t status = 99;
        ASSERT_EQ(stack_wait_open(c, 5, status), 0);
        ASSERT_EQ(status, 0);
        stack_set_line_mode(c);
    }
    // Reads lines as the reply reader does, until the connection is gone; the non-empty
    // ones are returned.
    std::vector<std::string> read_lines_until_gone() {
        std::vector<std::string> lines;
        char line[1024];
        int16_t status = 0;
        while (stack_wait_input(c, 5, status) == 0) {
            int n = stack_read_line(c, line, sizeof line);
            EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
            if (n > 0) lines.emplace_back(line);
        }
        EXPECT_EQ(status, 1);
        return lines;
    }
    StackConnection& c = stack_connection();
    Peer peer;
};

struct LineCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
};

TEST_F(StackTest, LinesAreFramedWhateverTheReadsLookLike) {
    const std::string long_line(2500, 'x');
    const std::string just_fits(1022, 'y');
    const std::vector<LineCase> cases = {
        {"two lines in one write", {{"+OK one\r\n+OK two\r\n"}}, {"+OK one", "+OK two"}},
        {"a line split across reads",
         {{"+OK o"}, {"ne\r", 30}, {"\n", 30}, {"+OK two\r\n", 30}},
         {"+OK one", "+OK two"}},
        {"empty lines are used up", {{"A\r\n\r\n\r\nB\r\n"}}, {"A", "B"}},
        {"a bare LF ends a line", {{"A\nB\r\n"}}, {"A", "B"}},
        {"a long line comes in 1023-character pieces",
         {{long_line + "\r\n"}},
         {long_line.substr(0, 1023), long_line.substr(1023, 1023), long_line.substr(2046)}},
        // 1022 characters and CR fill 1023 bytes: not a piece, the LF decides.
        {"a CR whose LF comes later",
         {{just_fits + "\r"}, {"\nnext\r\n", 100}},
         {just_fits, "next"}},
        {"the last line without line end", {{"+OK\r\nlast"}}, {"+OK", "last"}},
    };
    for (const LineCase& t : cases) {
        SCOPED_TRACE(t.name);
        connect(t.steps);
        EXPECT_EQ(read_lines_until_gone(), t.lines);
        stack_abort(c);
        peer.join();
    }
}

TEST_F(StackTest, LineIsWholeOnlyOnceItsLfIsThere) {
    // 1022 characters and a CR fill 1023 bytes: not yet a piece, since the LF that may
    // follow makes it a whole line of 1022.
    const std::string text(1022, 'y');
    connect({{text + "\r"}, {"\nBODY", 300}});
    char line[1024];
    while (stack_input_held(c) < 1023) {
        ASSERT_TRUE(stack_poll(c));
        stack_wait_progress(c);
    }
    EXPECT_EQ(stack_read_line(c, line, sizeof line), 0);
    int16_t status = 0;
    ASSERT_EQ(stack_wait_input(c, 5, status), 0);
    EXPECT_EQ(stack_read_line(c, line, sizeof line), 1022);
    EXPECT_EQ(std::string(line), text);
    while (stack_input_held(c) < 4 && stack_poll(c))
        stack_wait_progress(c);
    char body[8] = {};
    EXPECT_EQ(stack_read(c, body, sizeof body), 4);
    EXPECT_STREQ(body, "BODY");
}

TEST_F(StackTest, BodyAfterStatusLineStaysForRawReads) {
    struct BodyCase {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<BodyCase> cases = {
        {"status and body in one write", {{"+OK 8 octets\r\nBODY\r\n.\r\n"}}},
        {"CR and LF of the status line apart", {{"+OK 8 octets\r"}, {"\nBODY\r\n.\r\n", 100}}},
    };
    for (const BodyCase& t : cases) {
        SCOPED_TRACE(t.name);
        connect(t.steps);
        char line[1024];
        int16_t status = 0;
        int n = 0;
        while (n == 0 && stack_wait_input(c, 5, status) == 0)
            n = stack_read_line(c, line, sizeof line);
        EXPECT_STREQ(line, "+OK 8 octets");
        std::string body;
        char chunk[7];  // small, so the body is taken over several reads
        while (stack_poll(c)) {
            int got = stack_read(c, chunk, sizeof chunk);
            body.append(chunk, static_cast<size_t>(got));
            if (got == 0) stack_wait_progress(c);
        }
        EXPECT_EQ(body, "BODY\r\n.\r\n");
        stack_abort(c);
        peer.join();
    }
}

TEST_F(StackTest, SilentPeerTimesOutAndTheConnectionIsAborted) {
    connect({}, true);
    int16_t status = 0;
    auto start = Clock::now();
    EXPECT_EQ(stack_wait_input(c, 1, status), -1);
    double waited = seconds_since(start);
    EXPECT_EQ(status, -1);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.5);
    ASSERT_NE(stack_error_text(c), nullptr);
    EXPECT_STREQ(stack_error_text(c), "Connection timed out");
    EXPECT_FALSE(stack_poll(c));
    peer.join();
    EXPECT_TRUE(peer.saw_reset);
}

TEST_F(StackTest, PeerCloseIsConnectionGone) {
    connect({{"+OK bye\r\n"}});
    EXPECT_EQ(read_lines_until_gone(), std::vector<std::string>{"+OK bye"});
    int16_t status = 0;
    EXPECT_EQ(stack_wait_input(c, 5, status), 1);
    EXPECT_FALSE(stack_poll(c));
    auto start = Clock::now();
    EXPECT_EQ(stack_wait_closed(c, 5, status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(StackTest, ClosedPortIsRefused) {
    uint16_t port = 0;
    int probe = test::loopback_socket(-1, port);
    ASSERT_GE(probe, 0);
    close(probe);  // nothing listens there now
    ASSERT_EQ(stack_resolve("127.0.0.1"), 1);
    ASSERT_TRUE(stack_open(c, port, "x"));
    int16_t status = 0;
    EXPECT_EQ(stack_wait_open(c, 5, status), -1);
    EXPECT_EQ(status, -1);
    ASSERT_NE(stack_error_text(c), nullptr);
    EXPECT_STREQ(stack_error_text(c), "Host refused connection");
    EXPECT_EQ(stack_wait_closed(c, 5, status), 1);
}

TEST_F(StackTest, OpenThatGetsNoAnswerTimesOut) {
    // A listener with a full accept queue drops further SYNs: the open hangs.
    uint16_t port = 0;
    int listener = test::loopback_socket(0, port);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(stack_resolve("127.0.0.1"), 1);
    ASSERT_TRUE(stack_open(c, port, "x"));
    int16_t status = 0;
    auto start = Clock::now();
    EXPECT_EQ(stack_wait_open(c, 1, status), -1);
    EXPECT_GE(seconds_since(start), 0.9);
    ASSERT_NE(stack_error_text(c), nullptr);
    EXPECT_STREQ(stack_error_text(c), "Open timed out");
    for (int f : fillers)
        close(f);
    close(listener);
}

TEST_F(StackTest, LinesWrittenEndInCrLfAndCloseIsOrderly) {
    connect({{"+OK hi\r\n"}}, true);
    EXPECT_TRUE(stack_write_line(c, "USER anna"));
    EXPECT_TRUE(stack_write_line(c, ""));
    EXPECT_TRUE(stack_write_line(c, "QUIT"));
    stack_close(c);
    int16_t status = 0;
    EXPECT_EQ(stack_wait_closed(c, 5, status), 1);
    EXPECT_EQ(status, 1);
    peer.join();
    EXPECT_EQ(peer.received, "USER anna\r\n\r\nQUIT\r\n");
    EXPECT_FALSE(peer.saw_reset);
    EXPECT_FALSE(stack_write_line(c, "late"));
}

TEST_F(StackTest, SentSecretIsWipedFromTheSendBuffer) {
    connect({{"+OK hi\r\n"}}, true);
    const std::string secret = "PASS s3cret-Pw";
    ASSERT_TRUE(stack_write_line(c, secret.c_str()));
    stack_flush(c);
    ASSERT_EQ(c.tx_end - c.tx_start, 0);
    auto holds = [&](const std::string& text) {
        return std::search(c.tx, c.tx + sizeof c.tx, text.begin(), text.end()) !=
               c.tx + sizeof c.tx;
    };
    EXPECT_TRUE(holds(secret));
    // Unsent output stays as it is.
    const char pending[] = "STAT\r\n";
    std::memcpy(c.tx + c.tx_start, pending, sizeof pending - 1);
    c.tx_end = c.tx_start + static_cast<int>(sizeof pending - 1);
    stack_wipe_sent(c);
    EXPECT_FALSE(holds(secret));
    EXPECT_EQ(std::string(c.tx + c.tx_start, static_cast<size_t>(c.tx_end - c.tx_start)),
              "STAT\r\n");
}

TEST_F(StackTest, CloseThatThePeerNeverAnswersTimesOut) {
    // The peer keeps its side open for 2 s: the client's FIN is not answered in time.
    connect({{"", 2000}});
    int16_t status = 0;
    stack_close(c);
    auto start = Clock::now();
    EXPECT_EQ(stack_wait_closed(c, 1, status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(stack_wait_closed(c, 1, status), 1);  // already gone: at once
}

// A block of every byte value, far larger than the stack's buffers.
std::string big_block() {
    std::string block;
    for (int i = 0; i < 300000; ++i)
        block.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    return block;
}

TEST_F(StackTest, LargeTransfersPassUnchangedBothWays) {
    const std::string block = big_block();
    connect({{block}});
    std::string got;
    char chunk[1024];
    while (stack_poll(c)) {
        int n = stack_read(c, chunk, sizeof chunk);
        got.append(chunk, static_cast<size_t>(n));
        if (n == 0) stack_wait_progress(c);
    }
    EXPECT_TRUE(got == block) << "received " << got.size() << " of " << block.size();
    stack_abort(c);
    peer.join();

    connect({}, true);
    size_t sent = 0;
    while (sent < block.size()) {
        ASSERT_TRUE(stack_poll(c));
        int n = stack_write(c, block.data() + sent,
                            static_cast<int>(std::min<size_t>(1000, block.size() - sent)));
        sent += static_cast<size_t>(n);
        if (n == 0) stack_wait_progress(c);
    }
    stack_flush(c);
    stack_close(c);
    int16_t status = 0;
    EXPECT_EQ(stack_wait_closed(c, 5, status), 1);
    peer.join();
    EXPECT_TRUE(peer.received == block) << "peer got " << peer.received.size();
}

TEST_F(StackTest, InactivePeerIsAbortedDuringATransfer) {
    stack_config.inactive = 1;
    connect({{"partial"}}, true);
    char chunk[64];
    auto start = Clock::now();
    int polls = 0;
    while (stack_poll(c) && polls < 1000) {
        ++polls;
        if (stack_read(c, chunk, sizeof chunk) == 0) stack_wait_progress(c);
    }
    EXPECT_LT(polls, 20) << "the wait for progress must sleep, not spin";
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.5);
    ASSERT_NE(stack_error_text(c), nullptr);
    EXPECT_STREQ(stack_error_text(c), "Connection inactive");
}

TEST_F(StackTest, PeerThatStopsReadingIsAbortedWithoutSpinning) {
    // The peer answers early and reads no more: the text can never go out. The wait for
    // progress must sleep (although input is held that the sender never reads) until
    // INACTIVE ends it.
    stack_config.inactive = 1;
    connect({{"554 no more\r\n"}, {"", 2500}});
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    auto start = Clock::now();
    std::clock_t cpu = std::clock();
    while (stack_poll(c) && seconds_since(start) < 10) {
        if (stack_write(c, block, sizeof block) == 0) stack_wait_progress(c);
    }
    double waited = seconds_since(start);
    double used = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.4);
    EXPECT_LT(used, 0.5 * waited) << "CPU seconds while the peer did not read";
    ASSERT_NE(stack_error_text(c), nullptr);
    EXPECT_STREQ(stack_error_text(c), "Connection inactive");
}

TEST_F(StackTest, AbortResetsTheConnection) {
    connect({{"+OK\r\n"}}, true);
    int16_t status = 0;
    ASSERT_EQ(stack_wait_input(c, 5, status), 0);
    stack_abort(c);
    peer.join();
    EXPECT_TRUE(peer.saw_reset);
    EXPECT_EQ(stack_wait_input(c, 1, status), 1);
    EXPECT_FALSE(stack_poll(c));
}

// Nagle's algorithm would hold each last line of a lock-step dialogue for a delayed ACK;
// and a peer that went away must end the writes, never the program (SIGPIPE).
TEST_F(StackTest, LinesGoOutAtOnceAndAGonePeerEndsOnlyTheWrites) {
    signal(SIGPIPE, SIG_DFL);  // the stack's start must not rely on what it inherits
    ASSERT_EQ(stack_start(), 0);
    connect({{"+OK\r\n"}});
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
    peer.join();  // the peer has closed without reading: our bytes meet a reset
    int written = 0;
    while (written < 1000 && stack_write_line(c, "NOOP") == 1) {
        ++written;
        usleep(1000);
    }
    EXPECT_LT(written, 1000);
    EXPECT_FALSE(stack_poll(c));
}

TEST(StackResolve, DottedBracketedAndNamedAddresses) {
    struct {
        const char* name;
        int count;  // addresses kept; -1: at least one
    } cases[] = {
        {"127.0.0.1", 1},          {"10.1.2.3", 1},   {"[::1]", 1}, {"[2001:db8::1]", 1},
        {"[::ffff:192.0.2.7]", 1}, {"localhost", -1}, {"", 0},      {"no-such-host.invalid", 0},
        {"[localhost]", 0},  // brackets hold an IPv6 literal, never a name
        {"[127.0.0.1]", 0},        {"[::1", 0},       {"[]", 0},    {"[2001:db8::1]x", 0},
    };
    for (const auto& c : cases) {
        int found = stack_resolve(c.name);
        if (c.count < 0)
            EXPECT_GE(found, 1) << c.name;
        else
            EXPECT_EQ(found, c.count) << c.name;
    }
}

}  // namespace
}  // namespace vk
