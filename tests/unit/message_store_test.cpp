#include "pop3/message_store.h"
#include "pop3/mailbox.h"
#include "pop3/message_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/date_stamp.h"
#include "session/options.h"
#include "session/session.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::string raw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_raw(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test stores into a fresh directory of its own, with a known start time.
class MessageStoreTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::random_device seed;
        dir = fs::temp_directory_path() / ("voskel-store-test-" + std::to_string(seed()));
        fs::create_directories(dir);
        vk::reset_options();
        vk::options.verbosity = 0;
        mail_dir = dir.string() + "/";
        vk::options.mail_path = mail_dir.c_str();
        vk::start_time = 0x42A1B2C3;
    }
    void TearDown() override { fs::remove_all(dir); }

    void use_mailbox(const char* name) {
        mailbox = (dir / name).string();
        vk::options.mail_path = mailbox.c_str();
        vk::options.flags |= vk::flag_uupc_mailbox;
        vk::options.pop_host = "pop.example";
    }

    // Stores message n with the given raw server text, as the POP3 phase does.
    bool store(int64_t n, const std::string& server_bytes) {
        vk::format_message_name(n);
        if (!vk::create_message_file()) return vk::finish_message_file(false);
        vk::BodyDecoder decoder;
        vk::body_decoder_start(decoder);
        bool ended = vk::decode_body_bytes(decoder, server_bytes.data(),
                                           static_cast<int>(server_bytes.size())) >= 0;
        bool stored = ended && vk::file_is_open(vk::message_file);
        if (stored && vk::opt(vk::flag_uupc_mailbox)) stored = vk::append_mailbox_entry();
        return vk::finish_message_file(stored);
    }

    fs::path dir;
    std::string mail_dir;
    std::string mailbox;
};

// What the message file holds for the raw text of one message, and where its end line's
// CR stands.
struct BodyCase {
    const char* name;
    std::string server;  // bytes after the RETR status line
    std::string stored;  // bytes of the message file
    int end;             // bytes used up to the end line's CR; -1: no end line
};

std::string repeat(char c, int n) {
    return std::string(static_cast<size_t>(n), c);
}

std::string every_byte_value() {
    std::string s;
    for (int b = 1; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

std::string with_crlf(std::string s) {
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::vector<BodyCase>& body_cases() {
    static const std::vector<BodyCase> cases = {
        {"plain lines", "a\r\nb\r\n.\r\n"s, "a\r\nb\r\n"s, 8},
        {"empty text", ".\r\n"s, ""s, 2},
        {"doubled dot", "..\r\n.\r\n"s, ".\r\n"s, 6},
        {"dot before text", "..x\r\n.y\r\n.\r\n"s, ".x\r\ny\r\n"s, 11},
        {"dot inside a line", "x.y\r\n.\r\n"s, "x.y\r\n"s, 7},
        {"lone dot ended by LF alone", ".\nz\r\n.\r\n"s, "\r\nz\r\n"s, 7},
        {"LF alone ends a line", "a\nb\n.\r\n"s, "a\r\nb\r\n"s, 6},
        {"NUL dropped", "a\0b\r\n.\r\n"s, "ab\r\n"s, 7},
        {"dot after NUL is data", "\0.x\r\n.\r\n"s, ".x\r\n"s, 7},
        {"dot pending one byte", ".\0\r\n.\r\n"s, "\r\n"s, 6},
        {"CR without LF kept", "a\rb\r\n.\r\n"s, "a\rb\r\n"s, 7},
        {"CR NUL LF", "a\r\0\n.\r\n"s, "a\r\r\n"s, 6},
        {"byte 26 stored", "a\x1a\r\n.\r\n"s, "a\x1a\r\n"s, 6},
        {"end line LF and what follows dropped", "a\r\n.\r\n+OK next\r\n"s, "a\r\n"s, 5},
        {"no end line yet", "a\r\n.x\r\n"s, "a\r\nx\r\n"s, -1},
        {"every byte value", every_byte_value() + "\r\n.\r\n",
         with_crlf(every_byte_value()) + "\r\n", 255 + 4},
        // The CR of CR LF as the 1023rd character of a piece is still a line end.
        {"1022 characters", repeat('q', 1022) + "\r\n.\r\n", repeat('q', 1022) + "\r\n", 1022 + 4},
        {"CR last in a piece without LF", repeat('q', 1022) + "\rx\r\n.\r\n",
         repeat('q', 1022) + "\rx\r\n", 1022 + 6},
        {"CR last in a piece, NUL, LF", repeat('q', 1022) + "\r\0\n.\r\n"s,
         repeat('q', 1022) + "\r\r\n", 1022 + 5},
        {"1023 characters", repeat('q', 1023) + "\r\n.\r\n", repeat('q', 1023) + "\r\n", 1023 + 4},
        {"3000 characters", repeat('q', 3000) + "\r\n.\r\n", repeat('q', 3000) + "\r\n", 3000 + 4},
        {"CR last in a later piece", repeat('q', 2045) + "\r\n.\r\n", repeat('q', 2045) + "\r\n",
         2045 + 4},
        // Pieces count from each line's start, also behind lines stored as they came.
        {"1022 characters behind a line", "ab\r\n" + repeat('q', 1022) + "\r\n.\r\n",
         "ab\r\n" + repeat('q', 1022) + "\r\n", 4 + 1022 + 4},
        {"special lines between plain ones",
         "a\r\n\r\nb\r\r\n..c\r\nd\r\ne\0f\r\ng\nh\r\n.i\r\nj\r\n\0\r\nk\r\n.\r\n"s,
         "a\r\n\r\nb\r\r\n.c\r\nd\r\nef\r\ng\r\nh\r\ni\r\nj\r\n\r\nk\r\n"s, 42},
        {"end line behind plain lines and more", "a\r\nb\r\n.\r\nc\r\n.\r\n"s, "a\r\nb\r\n"s, 8},
    };
    return cases;
}

// Decodes server into a fresh message file fed in the given pieces; returns the file's
// bytes and the absolute offset just past the end line's CR (-1 when not reached).
std::pair<std::string, int> decode_in_pieces(const fs::path& p, const std::string& server,
                                             const std::vector<int>& cuts,
                                             vk::FileMode mode = vk::FileMode::CreateNewText) {
    EXPECT_TRUE(vk::file_open(vk::message_file, p.c_str(), mode));
    vk::BodyDecoder decoder;
    vk::body_decoder_start(decoder);
    int end = -1;
    int from = 0;
    std::vector<int> bounds = cuts;
    bounds.push_back(static_cast<int>(server.size()));
    for (int to : bounds) {
        int used = vk::decode_body_bytes(decoder, server.data() + from, to - from);
        if (used >= 0) {
            EXPECT_LE(used, to - from);
            end = from + used;
            break;
        }
        from = to;
    }
    EXPECT_TRUE(vk::file_close(vk::message_file));
    std::string bytes = raw(p);
    fs::remove(p);
    return {bytes, end};
}

TEST_F(MessageStoreTest, BodyBytesDecodeTheSameWholeByteByByteAndSplitAnywhere) {
    fs::path p = dir / "body";
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        int size = static_cast<int>(c.server.size());
        auto whole = decode_in_pieces(p, c.server, {});
        EXPECT_EQ(whole.first, c.stored);
        EXPECT_EQ(whole.second, c.end);

        std::vector<int> every;
        for (int i = 1; i < size; ++i)
            every.push_back(i);
        EXPECT_EQ(decode_in_pieces(p, c.server, every), whole);

        for (int cut = 1; cut < size; ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(decode_in_pieces(p, c.server, {cut}), whole);
        }
    }
}

// A file written unchanged (a Maildir's) holds each line end as LF alone: what a text
// file holds as CR LF.
TEST_F(MessageStoreTest, BodyBytesIntoAnUnchangedFileEndLinesInLf) {
    fs::path p = dir / "body";
    const vk::FileMode binary = vk::FileMode::CreateNewBinary;
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        std::string lf;
        for (size_t i = 0; i < c.stored.size(); ++i) {
            if (c.stored.compare(i, 2, "\r\n") == 0) continue;  // its LF follows
            lf += c.stored[i];
        }
        auto whole = decode_in_pieces(p, c.server, {}, binary);
        EXPECT_EQ(whole.first, lf);
        EXPECT_EQ(whole.second, c.end);
        std::vector<int> every;
        for (int i = 1; i < static_cast<int>(c.server.size()); ++i)
            every.push_back(i);
        EXPECT_EQ(decode_in_pieces(p, c.server, every, binary), whole);
    }
}

TEST_F(MessageStoreTest, NamesCountUpFromTheStartTime) {
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_TRUE(store(1, "one\r\n.\r\n"));
    EXPECT_TRUE(store(2, "two\r\n.\r\n"));
    // Nothing stands under a final name before it is on the disk.
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{".voskel-2a1b2c30.tmp", ".voskel-2a1b2c31.tmp"}));
    EXPECT_TRUE(vk::sync_stored_messages());
    std::snprintf(vk::options.msg_ext, sizeof vk::options.msg_ext, "txt");
    EXPECT_TRUE(store(3, "three\r\n.\r\n"));
    EXPECT_TRUE(vk::sync_stored_messages());
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"2a1b2c30.msg", "2a1b2c31.msg", "2a1b2c32.txt"}));
    EXPECT_EQ(raw(dir / "2a1b2c31.msg"), "two\r\n");
}

TEST_F(MessageStoreTest, AFullBatchGoesInPlaceAtOnce) {
    ASSERT_TRUE(vk::prepare_message_path());
    for (int n = 1; n <= vk::store_batch_size + 1; ++n) {
        ASSERT_TRUE(store(n, "m" + std::to_string(n) + "\r\n.\r\n"));
    }
    auto names = names_in(dir);
    ASSERT_EQ(names.size(), static_cast<size_t>(vk::store_batch_size + 1));
    // The last one still waits; the batch before it is in place.
    char last[32];
    std::snprintf(last, sizeof last, ".voskel-%08x.tmp", 0x2a1b2c30u + vk::store_batch_size);
    EXPECT_EQ(names.front(), last);
    EXPECT_EQ(names[1], "2a1b2c30.msg");
    char full[32];
    std::snprintf(full, sizeof full, "%08x.msg", 0x2a1b2c30u + vk::store_batch_size - 1);
    EXPECT_EQ(raw(dir / full), "m" + std::to_string(vk::store_batch_size) + "\r\n");
    EXPECT_TRUE(vk::sync_stored_messages());
    std::snprintf(full, sizeof full, "%08x.msg", 0x2a1b2c30u + vk::store_batch_size);
    EXPECT_EQ(raw(dir / full), "m" + std::to_string(vk::store_batch_size + 1) + "\r\n");
}

TEST_F(MessageStoreTest, StartTimeTopBitsAreLostInTheName) {
    vk::start_time = 0xF0000001;
    ASSERT_TRUE(vk::prepare_message_path());
    vk::format_message_name(2);
    EXPECT_STREQ(vk::message_store.path + vk::message_store.name_position, "00000011.msg");
}

TEST_F(MessageStoreTest, TakenNamesAreSkippedAndNeverOverwritten) {
    put_raw(dir / "2a1b2c31.msg", "older");
    put_raw(dir / ".voskel-2a1b2c32.tmp", "someone's download");
    ASSERT_TRUE(vk::prepare_message_path());
    for (const char* text : {"m1\r\n.\r\n", "m2\r\n.\r\n", "m3\r\n.\r\n"}) {
        EXPECT_TRUE(store(text[1] - '0', text));
    }
    // A final name taken between the download and the sync: the next free one.
    put_raw(dir / "2a1b2c33.msg", "newer");
    EXPECT_TRUE(vk::sync_stored_messages());
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{".voskel-2a1b2c32.tmp", "2a1b2c30.msg", "2a1b2c31.msg",
                                        "2a1b2c33.msg", "2a1b2c34.msg", "2a1b2c35.msg"}));
    EXPECT_EQ(raw(dir / "2a1b2c31.msg"), "older");
    EXPECT_EQ(raw(dir / "2a1b2c33.msg"), "newer");
    // Later messages stay above the skipped names, in order.
    EXPECT_EQ(raw(dir / "2a1b2c34.msg"), "m2\r\n");
    EXPECT_EQ(raw(dir / "2a1b2c35.msg"), "m3\r\n");
}

TEST_F(MessageStoreTest, UnfinishedMessageLeavesNoFile) {
    ASSERT_TRUE(vk::prepare_message_path());
    vk::format_message_name(1);
    ASSERT_TRUE(vk::create_message_file());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".voskel-2a1b2c30.tmp"}));
    vk::BodyDecoder decoder;
    vk::body_decoder_start(decoder);
    EXPECT_EQ(vk::decode_body_bytes(decoder, "partial\r\n", 9), -1);
    EXPECT_FALSE(vk::finish_message_file(false));
    EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(MessageStoreTest, UncreatableFileIsReportedAndNothingRemains) {
    std::string missing = (dir / "no-such-dir").string() + "/";
    vk::options.mail_path = missing.c_str();
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_FALSE(store(1, "x\r\n.\r\n"));
    EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(MessageStoreTest, PathsAreCompletedOrRefusedWhenTooLong) {
    vk::options.mail_path = "in";
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_STREQ(vk::message_store.path, "in\\");
    vk::options.mail_path = "in/";
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_STREQ(vk::message_store.path, "in/");

    // The temporary name (longer than any final one) must fit behind the directory.
    std::string fits(vk::max_path - 1 - 20, 'd');
    fits.back() = '/';
    vk::options.mail_path = fits.c_str();
    EXPECT_TRUE(vk::prepare_message_path());
    std::string too_long = fits.substr(0, fits.size() - 1) + "d/";
    vk::options.mail_path = too_long.c_str();
    EXPECT_FALSE(vk::prepare_message_path());

    vk::options.flags |= vk::flag_uupc_mailbox;
    vk::options.mail_path = "a\\b/c\\mbox";
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_EQ(vk::message_store.name_position, 6);
    vk::options.mail_path = "mbox";
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_EQ(vk::message_store.name_position, 0);
    std::string long_box(vk::max_path, 'm');
    vk::options.mail_path = long_box.c_str();
    EXPECT_FALSE(vk::prepare_message_path());
}

TEST_F(MessageStoreTest, MailboxEntriesEscapeFromLinesAndEndWithADot) {
    use_mailbox("mbox");
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_TRUE(store(1,
                      "From me\r\n>From you\r\nfrom him\r\n From her\r\nFrom\r\n"
                      "lone\rcr\r\n.\r\n"));
    EXPECT_TRUE(store(2, ".\r\n"));
    // A byte 26 is left out and the copy goes on; a piece inside a long line is no line
    // start, and the closing dot still gets a line of its own.
    EXPECT_TRUE(store(3, "cut\x1ahere\r\n\x1a\x1a\r\n" + repeat('q', 1023) + "From x\r\n" +
                             repeat('r', 1022) + "\r\nFrom y\r\nend\x1a\r\n.\r\n"));
    // Until the sync a note beside the mailbox tells where this phase's entries begin.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".mbox.voskel-mailbox.len", "mbox"}));
    EXPECT_TRUE(vk::sync_stored_messages());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"mbox"}));

    // The date stamp is the run's start time, the same on every entry.
    char stamp[32];
    std::string from = "From pop.example "s + vk::format_date_stamp(stamp, vk::start_time) + "\r\n";
    std::string entries = from +
                          ">From me\r\n>From you\r\nfrom him\r\n From her\r\nFrom\r\n"
                          "lonecr\r\n.\r\n" +
                          from + ".\r\n" + from + "cuthere\r\n\r\n" + repeat('q', 1023) +
                          "From x\r\n" + repeat('r', 1022) + "\r\n>From y\r\nend\r\n.\r\n";
    EXPECT_EQ(raw(dir / "mbox"), entries);
}

TEST_F(MessageStoreTest, MailboxThatCannotBeOpenedKeepsNothing) {
    use_mailbox("no-such-dir/mbox");
    // The temporary message file goes to the mailbox's directory, which is missing too.
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_FALSE(store(1, "x\r\n.\r\n"));
    fs::create_directories(dir / "no-such-dir" / "mbox");  // a directory: not appendable
    EXPECT_FALSE(store(1, "x\r\n.\r\n"));
    EXPECT_EQ(names_in(dir / "no-such-dir"), (std::vector<std::string>{"mbox"}));
}

TEST_F(MessageStoreTest, SyncCoversTheDirectoryOnceSomethingIsStored) {
    ASSERT_TRUE(vk::prepare_message_path());
    EXPECT_TRUE(vk::sync_stored_messages());
    EXPECT_TRUE(store(1, "x\r\n.\r\n"));
    EXPECT_EQ(vk::message_store.stored_count, 1);
    EXPECT_TRUE(vk::sync_stored_messages());
}

}  // namespace
