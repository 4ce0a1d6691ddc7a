// The SMTP phase without a server: the queue count, the sender rules of the layouts.
#include "smtp/smtp_phase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session/options.h"
#include "session/session.h"
#include "smtp/queue_entry.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an empty queue directory of its own and resets the options and exit status,
// which are globals that would otherwise carry over from the test before.
class SmtpPhaseTest : public ::testing::Test {
   protected:
    void SetUp() override {
        vk::reset_options();
        vk::options.verbosity = 0;
        vk::exit_status = 0;
        // The random part of the name keeps runs at the same time out of each other's directory.
        dir = fs::path(::testing::TempDir()) /
              ("smtp_test_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, perhaps with the queue file still open, so it is
        // closed here before its directory is removed.
        if (vk::file_is_open(vk::queue_file)) vk::file_close(vk::queue_file);
        vk::reset_options();
        fs::remove_all(dir);
    }
    void put_raw(const std::string& name, const std::string& bytes) {
        // Binary mode keeps "\r\n" and "\n" just as the test gives them. The stream is a
        // temporary: it closes at the end of the statement, so the bytes are in the file before
        // the next call reads it.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    void set_queue_type(vk::QueueType type) {
        // All flags go before the type is set, so nothing of the previous row's layout is left.
        vk::options.flags = 0;
        vk::set_queue_type(type);
    }

    fs::path dir;
};

TEST_F(SmtpPhaseTest, NoServerMeansNoPhase) {
    EXPECT_EQ(vk::smtp_count(), vk::SessionState::SmtpHandOver);
    EXPECT_EQ(vk::smtp_hand_over(), vk::SessionState::PopStart);
    // With this flag the hand-over ends the session instead of going on to POP.
    vk::options.flags = vk::flag_receive_first;
    EXPECT_EQ(vk::smtp_hand_over(), vk::SessionState::End);
    EXPECT_EQ(vk::exit_status, 0);
}

TEST_F(SmtpPhaseTest, CountsTheQueueAndPointsAtItsFirstFile) {
    const std::string mask = (dir / "*.*").string();
    vk::options.smtp_host = "127.0.0.1";
    vk::options.queue_mask = mask.c_str();
    EXPECT_EQ(vk::smtp_count(), vk::SessionState::SmtpHandOver);  // empty queue: no connection
    EXPECT_EQ(vk::smtp_phase.queue_count, 0);
    EXPECT_EQ(vk::exit_status, 0);

    put_raw("b.msg", std::string(3000, 'x'));
    put_raw("a.msg", "12345");
    // The name matches "*.*" as well, but a directory must not be counted: the queue stays at 2
    // files and 3000 + 5 = 3005 bytes.
    fs::create_directories(dir / "sub.d");
    EXPECT_EQ(vk::smtp_count(), vk::SessionState::SmtpConnect);
    EXPECT_EQ(vk::smtp_phase.queue_count, 2);
    EXPECT_EQ(vk::smtp_phase.queue_bytes, 3005);
    EXPECT_EQ(vk::smtp_phase.message_number, 0);
    EXPECT_EQ(vk::smtp_phase.failed_count, 0);
    // Joining with "" adds the trailing separator. The path then holds just the directory part,
    // and name_position is the offset right behind it.
    EXPECT_EQ(std::string(vk::smtp_phase.queue_path), (dir / "").string());
    EXPECT_EQ(vk::smtp_phase.name_position, static_cast<int>((dir / "").string().size()));
}

TEST_F(SmtpPhaseTest, SenderRulesOfTheLayouts) {
    struct Case {
        vk::QueueType type;
        const char* file;    // the queue file, or the FreeEmacs twin
        const char* sender;  // nullptr: the file breaks the rule
    };
    // A sender comes back with its line end as a single "\n", also where the file has "\r\n". Uupc
    // and Plain take the first line, PegasusQueue the first line behind "$$ " with its blank, and
    // FreeEmacsQueue the second line, provided the first is not empty.
    const Case cases[] = {
        {vk::QueueType::Uupc, "ann@x\r\nbob@y\r\n\r\ntext", "ann@x\n"},
        {vk::QueueType::Uupc, "\r\nbob@y\r\n", nullptr},
        {vk::QueueType::Uupc, "", nullptr},
        {vk::QueueType::Plain, "<ann@x>\nbob@y\n\n", "<ann@x>\n"},
        {vk::QueueType::PegasusQueue, "$$ ann@x\r\nT bob@y\r\n\r\n", "ann@x\n"},
        {vk::QueueType::PegasusQueue, "$$ann@x\r\n", nullptr},
        {vk::QueueType::PegasusQueue, "ann@x\r\n", nullptr},
        {vk::QueueType::FreeEmacsQueue, "ignored\nann@x\nbob@y\n", "ann@x\n"},
        {vk::QueueType::FreeEmacsQueue, "ignored\n\nbob@y\n", "\n"},  // empty sender is fine
        {vk::QueueType::FreeEmacsQueue, "\nann@x\n", nullptr},
        {vk::QueueType::FreeEmacsQueue, "only line 1\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        set_queue_type(c.type);
        put_raw("Q.TXT", c.file);
        const char* sender = vk::smtp_read_sender((dir / "Q.TXT").c_str());
        if (c.sender == nullptr) {
            EXPECT_EQ(sender, nullptr);
        } else {
            ASSERT_NE(sender, nullptr);
            EXPECT_STREQ(sender, c.sender);
        }
        // There is a single global queue_file and the next row writes the same Q.TXT, so it must
        // not stay open from this row.
        if (vk::file_is_open(vk::queue_file)) vk::file_close(vk::queue_file);
    }
    fs::remove(dir / "Q.TXT");
    EXPECT_EQ(vk::smtp_read_sender((dir / "Q.TXT").c_str()), nullptr);  // a file that is gone
}

}  // namespace
