// Status messages: composed texts, the console filter, the session log's formats.
#include "session/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "codec/date_stamp.h"
#include "link/server_link.h"
#include "platform/host.h"
#include "session/options.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory, default options and a start time of now, because the options,
// the start time and the link buffers are globals that would carry over from one test to the next.
// The tests post statuses or log lines, then compare the log file byte for byte through
// read_log(). The path string is a member, so the pointer handed to the options stays valid until
// TearDown has reset them.
class StatusTest : public ::testing::Test {
   protected:
    void SetUp() override {
        vk::reset_options();
        // Unique per process: several builds may run these tests at the same time.
        dir = fs::path(::testing::TempDir()) /
              ("status_test_" + std::to_string(std::random_device{}()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        log = (dir / "log.txt").string();
        vk::start_time = vk::clock_now();
    }
    void TearDown() override {
        vk::reset_options();
        fs::remove_all(dir);
    }

    std::string read_log() {
        // Binary mode keeps CR, LF and 0x1A as they were written. A log that does not exist reads
        // as an empty string.
        std::ifstream in(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::string log;
};

// The line each kind composes from the caller's text "T".
const char* const composed[] = {
    " Receive messages: T",     " Send messages: T",       "Err=Argument: T",   "Err=File: T",
    "Err=Server not found: T",  "Err=Port not opened",     "Err=Connection  T", "Err=T",
    " Opening connection to T", " Transferring message T",
};

TEST_F(StatusTest, ConsoleFilterByVerbosity) {
    struct {
        uint16_t verbosity;
        // The levels are cumulative: 1 shows kinds 0 and 1, 2 goes on to 7, and 3 and above show
        // all ten. 256 has a zero low byte, so a filter that kept only 8 bits would print nothing
        // there.
        int last_kind_shown;  // kinds 0 .. this one are printed; -1 = none
    } const cases[] = {
        {0, -1}, {1, 1}, {2, 7}, {3, 9}, {4, 9}, {5, 9}, {256, 9}, {65535, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verbosity);
        // Entries are appended, so the lines of the previous case must go first.
        fs::remove(log);
        vk::options.verbosity = c.verbosity;
        vk::options.log_path = log.c_str();
        ::testing::internal::CaptureStdout();
        // Kinds are posted by number, so the order of composed[] has to match the values of
        // StatusKind.
        for (int kind = 0; kind <= 9; ++kind)
            vk::post_status(static_cast<vk::StatusKind>(kind), "T");
        std::string console = ::testing::internal::GetCapturedStdout();

        std::string shown;
        std::string logged;
        for (int kind = 0; kind <= 9; ++kind) {
            if (kind <= c.last_kind_shown) shown += std::string(composed[kind]) + "\n";
            logged += std::string("  0 ") + composed[kind] + "\r\n";
        }
        EXPECT_EQ(console, shown);
        // The log gets everything, whatever the level. A busy machine may let a second
        // pass between the start and an entry: "  1 " stands for "  0 " then.
        std::string log_text = read_log();
        // Visits the start of each line. The break matters for a last line without LF: find() then
        // gives npos, and npos + 1 wraps to 0, which would start the scan over for ever.
        for (size_t at = 0; at + 4 <= log_text.size(); at = log_text.find('\n', at) + 1) {
            if (log_text.compare(at, 4, "  1 ") == 0) log_text[at + 2] = '0';
            if (log_text.find('\n', at) == std::string::npos) break;
        }
        EXPECT_EQ(log_text, logged);
    }
}

// A status line holds 1023 characters; the link's buffers are left as they were, so a
// text that lies in one of them is shown whole.
TEST_F(StatusTest, ComposedLineIsCutToFitAndLeavesTheLinkBuffers) {
    vk::options.verbosity = 0;
    vk::options.log_path = log.c_str();
    std::string long_text(2000, 'x');
    vk::post_status(vk::StatusKind::FileError, long_text.c_str());
    // "Err=File: " takes 10 of the 1023 characters, leaving 1013 for the text. The seconds column
    // and the CR LF are not counted in that limit.
    EXPECT_EQ(read_log(), "  0 Err=File: " + long_text.substr(0, 1013) + "\r\n");

    fs::remove(log);
    std::strcpy(vk::command_buffer, "3 (120 bytes)");
    std::strcpy(vk::reply_buffer, "-ERR no");
    // The text passed in is the link buffer itself, so composing the line in that buffer would
    // overwrite its own source.
    vk::post_status(vk::StatusKind::Transferring, vk::command_buffer);
    vk::post_status(vk::StatusKind::ServerError, vk::reply_buffer);
    vk::post_status(vk::StatusKind::ConnectionError, "");
    EXPECT_EQ(read_log(),
              "  0  Transferring message 3 (120 bytes)\r\n  0 Err=-ERR no\r\n"
              "  0 Err=Connection  \r\n");
    EXPECT_STREQ(vk::command_buffer, "3 (120 bytes)");
    EXPECT_STREQ(vk::reply_buffer, "-ERR no");
}

TEST_F(StatusTest, LogEntryColumns) {
    vk::options.log_path = log.c_str();
    // The seconds are right-aligned in three places and widen when needed, as 1234 does. -5 stands
    // for a start time that lies 5 seconds ahead of the clock.
    const std::pair<int64_t, const char*> cases[] = {
        {7, "  7"}, {0, "  0"}, {42, " 42"}, {1234, "1234"}, {-5, " -5"},
    };
    for (const auto& [seconds, column] : cases) {
        fs::remove(log);
        int64_t before = vk::clock_now();
        vk::start_time = before - seconds;
        vk::log_line("an entry");
        std::string entry = read_log();
        std::string expected = std::string(column) + " an entry\r\n";
        // A mismatch is excused only if the second changed meanwhile; with the clock still at
        // "before" it fails below.
        if (entry != expected && vk::clock_now() != before) continue;  // the clock ticked over
        EXPECT_EQ(entry, expected);
    }
}

TEST_F(StatusTest, HeaderAndEntriesAppendAcrossRuns) {
    std::ofstream(log, std::ios::binary) << "earlier\r\n";
    vk::options.log_path = log.c_str();
    vk::options.verbosity = 0;
    char stamp[64];
    vk::format_date_stamp(stamp, vk::start_time);
    std::string header = std::string("\r\nVOSKEL 0.4  ") + stamp + "\r\n";
    for (int run = 0; run < 2; ++run) {
        vk::start_log();
        vk::post_status(vk::StatusKind::ReceiveCount, "2 (300 bytes)");
        // Six bytes, counted by hand: a, LF, b, CR, LF, 0x1A. Raw text gets no seconds column and
        // no added line end, so the next entry follows the 0x1A directly.
        vk::log_raw("a\nb\r\n\x1a", 6);
        vk::log_line("end");
    }
    std::string one_run =
        header + "  0  Receive messages: 2 (300 bytes)\r\na\nb\r\n\x1a  0 end\r\n";
    EXPECT_EQ(read_log(), "earlier\r\n" + one_run + one_run);
    EXPECT_STREQ(vk::banner, "VOSKEL 0.4");
}

TEST_F(StatusTest, LogLostSilentlyLater) {
    fs::create_directories(dir / "gone");
    std::string path = (dir / "gone" / "log.txt").string();
    vk::options.log_path = path.c_str();
    vk::options.verbosity = 0;
    vk::start_log();
    // With the directory gone, later entries cannot reach the path. Both calls must still return
    // normally and must not create it again.
    fs::remove_all(dir / "gone");
    vk::post_status(vk::StatusKind::SendCount, "1 (5 bytes)");
    vk::log_raw("abc", 3);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StatusTest, LogThatCannotBeOpenedEndsTheRun) {
    std::string path = (dir / "missing" / "log.txt").string();
    vk::options.log_path = path.c_str();
    // The exit happens in a child process, so the test itself goes on. The empty pattern accepts
    // any error output.
    EXPECT_EXIT(vk::start_log(), ::testing::ExitedWithCode(vk::exit_file), "");
    vk::options.log_path = nullptr;
    vk::start_log();  // without -l there is nothing to open
}

}  // namespace
