#include "platform/file.h"

#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every test works in a fresh directory of its own.
class FileTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::random_device seed;
        dir = fs::temp_directory_path() / ("voskel-file-test-" + std::to_string(seed()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    static std::string raw(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put_raw(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read_all(const std::string& p, vk::FileMode mode) {
        static vk::File file;
        EXPECT_TRUE(vk::file_open(file, p.c_str(), mode));
        std::string text;
        for (int c; (c = vk::file_getc(file)) >= 0;)
            text += static_cast<char>(c);
        EXPECT_TRUE(vk::file_close(file));
        return text;
    }

    fs::path dir;
    vk::File file;  // 64 KiB: kept off the stack
};

TEST_F(FileTest, TextWriteStoresCrLfAndTextReadUndoesIt) {
    std::string p = path("msg.txt");
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateNewText));
    EXPECT_TRUE(vk::file_puts(file, "a\nb\r\n\nc"));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), "a\r\nb\r\r\n\r\nc");
    // Every CR goes on reading, not only the one before LF.
    EXPECT_EQ(read_all(p, vk::FileMode::ReadText), "a\nb\n\nc");
    EXPECT_EQ(read_all(p, vk::FileMode::ReadBinary), "a\r\nb\r\r\n\r\nc");
}

TEST_F(FileTest, TextReadEndsAtByte26AndStaysThere) {
    std::string p = path("eof.txt");
    put_raw(p, std::string("ab\r\ncd\x1a"
                           "ef\n",
                           9));
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadText));
    char got[16];
    EXPECT_EQ(vk::file_read(file, got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "ab\ncd");
    EXPECT_EQ(vk::file_getc(file), -1);
    EXPECT_TRUE(file.at_end);
    EXPECT_EQ(vk::file_tell(file), 6);  // the mark itself
    vk::file_close(file);
    EXPECT_EQ(read_all(p, vk::FileMode::ReadBinary), std::string("ab\r\ncd\x1a"
                                                                 "ef\n",
                                                                 9));
}

TEST_F(FileTest, BinaryPassesEveryByteAcrossBlocks) {
    std::string bytes;
    for (int i = 0; i < 3 * vk::file_buffer_size + 17; ++i)
        bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
    std::string p = path("data.bin");
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::AppendBinary));
    // Uneven pieces, so writes end and start in the middle of blocks.
    for (size_t at = 0; at < bytes.size(); at += 1000) {
        int n = static_cast<int>(std::min<size_t>(1000, bytes.size() - at));
        ASSERT_TRUE(vk::file_write(file, bytes.data() + at, n));
    }
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), bytes);

    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadBinary));
    std::string back(bytes.size() + 10, '\0');
    EXPECT_EQ(vk::file_read(file, back.data(), static_cast<int>(back.size())),
              static_cast<int>(bytes.size()));
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(vk::file_getc(file), -1);
    vk::file_close(file);
}

TEST_F(FileTest, TextLineEndsAcrossBlockBoundaries) {
    // LFs placed so that CR LF pairs fall on both sides of every 64 KiB boundary.
    std::string text;
    for (int i = 0; text.size() < 2u * vk::file_buffer_size + 5; ++i)
        text += std::string(static_cast<size_t>(i % 5), 'x') + '\n';
    std::string expected_raw;
    for (char c : text)
        expected_raw += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string p = path("long.txt");
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::AppendText));
    ASSERT_TRUE(vk::file_write(file, text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), expected_raw);
    EXPECT_EQ(read_all(p, vk::FileMode::ReadText), text);
}

TEST_F(FileTest, CreateTextIsWrittenThenReadBackAfterRewind) {
    std::string p = path("work.txt");
    put_raw(p, "old contents that must vanish");
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateText));
    EXPECT_TRUE(vk::file_puts(file, "line 1\nline 2\n"));
    EXPECT_EQ(vk::file_tell(file), 16);  // raw bytes: CR LF twice
    ASSERT_TRUE(vk::file_rewind(file));
    char got[64];
    EXPECT_EQ(vk::file_read(file, got, sizeof got), 14);
    EXPECT_EQ(std::string(got, 14), "line 1\nline 2\n");
    // Writing after reading to the end goes on at the end.
    EXPECT_TRUE(vk::file_puts(file, "3\n"));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), "line 1\r\nline 2\r\n3\r\n");
}

TEST_F(FileTest, SeekReturnsToRecordedOffsets) {
    // Lines of a binary file, recorded by tell and revisited near and far.
    std::string p = path("queue.bin");
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content += "line " + std::to_string(i) + "\r\n";
    put_raw(p, content);
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadBinary));
    std::vector<int64_t> starts{0};
    for (int c; (c = vk::file_getc(file)) >= 0;)
        if (c == '\n') starts.push_back(vk::file_tell(file));
    ASSERT_EQ(starts.back(), static_cast<int64_t>(content.size()));
    for (int line : {19999, 3, 12345, 12346, 0, 7000}) {
        ASSERT_TRUE(vk::file_seek(file, starts[static_cast<size_t>(line)]));
        EXPECT_EQ(vk::file_tell(file), starts[static_cast<size_t>(line)]);
        std::string got;
        for (int c; (c = vk::file_getc(file)) >= 0 && c != '\r';)
            got += static_cast<char>(c);
        EXPECT_EQ(got, "line " + std::to_string(line));
    }
    vk::file_close(file);
}

TEST_F(FileTest, AppendAddsToTheEnd) {
    std::string p = path("box.txt");
    put_raw(p, "first\r\n");
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::AppendText));
    EXPECT_EQ(vk::file_tell(file), 7);
    EXPECT_TRUE(vk::file_puts(file, "second\n"));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), "first\r\nsecond\r\n");
}

TEST_F(FileTest, NewFilesArePrivateAndExistingFilesKeepTheirMode) {
    constexpr auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
    for (vk::FileMode mode : {vk::FileMode::AppendText, vk::FileMode::AppendBinary,
                              vk::FileMode::CreateText, vk::FileMode::CreateNewText}) {
        std::string p = path(("new" + std::to_string(static_cast<int>(mode))).c_str());
        ASSERT_TRUE(vk::file_open(file, p.c_str(), mode));
        ASSERT_TRUE(vk::file_close(file));
        EXPECT_EQ(fs::status(p).permissions(), private_mode) << static_cast<int>(mode);
    }
    std::string p = path("shared.txt");
    put_raw(p, "x");
    constexpr auto shared_mode = private_mode | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(p, shared_mode);
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateText));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(fs::status(p).permissions(), shared_mode);
}

TEST_F(FileTest, CreateNewTextRefusesAnExistingFile) {
    std::string p = path("taken.txt");
    put_raw(p, "keep me");
    EXPECT_FALSE(vk::file_open(file, p.c_str(), vk::FileMode::CreateNewText));
    EXPECT_FALSE(vk::file_is_open(file));
    EXPECT_EQ(raw(p), "keep me");
}

// What a neighbour can put where a regular file is expected: only the regular file opens,
// and nothing waits (a FIFO without a writer would block a plain open for ever).
TEST_F(FileTest, OpenRegularRefusesSymlinksFifosDevicesAndDirectories) {
    put_raw(path("plain"), "text");
    fs::create_symlink(path("plain"), path("link"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    fs::create_symlink("/dev/zero", path("zero"));
    EXPECT_TRUE(vk::file_open_regular(file, path("plain").c_str(), vk::FileMode::ReadBinary));
    EXPECT_EQ(vk::file_getc(file), 't');
    EXPECT_TRUE(vk::file_close(file));
    for (const char* name : {"link", "fifo", "dir", "zero", "absent"}) {
        for (vk::FileMode mode : {vk::FileMode::ReadBinary, vk::FileMode::ReadText}) {
            EXPECT_FALSE(vk::file_open_regular(file, path(name).c_str(), mode)) << name;
            EXPECT_FALSE(vk::file_is_open(file)) << name;
        }
    }
    EXPECT_FALSE(vk::file_open_regular(file, "/dev/null", vk::FileMode::ReadBinary));
}

// A file that only this user can have written: a regular file of ours, one name, written
// by nobody else.
TEST_F(FileTest, PrivateIsOwnedByThisUserWithOneNameAndNoOtherWriter) {
    put_raw(path("note"), "x");
    struct Case {
        mode_t mode;
        bool second_name;
        bool is_private;
    } cases[] = {{0600, false, true},  {0644, false, true},  {0400, false, true},
                 {0620, false, false}, {0602, false, false}, {0666, false, false},
                 {0600, true, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(path("note").c_str(), c.mode), 0);
        if (c.second_name) fs::create_hard_link(path("note"), path("other"));
        ASSERT_TRUE(vk::file_open(file, path("note").c_str(), vk::FileMode::ReadBinary));
        EXPECT_EQ(vk::file_is_private(file), c.is_private) << std::oct << c.mode;
        EXPECT_TRUE(vk::file_close(file));
        fs::remove(path("other"));
    }
    // Another owner: only root can make one here.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(path("note").c_str(), 0600), 0);
        ASSERT_EQ(::chown(path("note").c_str(), 65534, 65534), 0);
        ASSERT_TRUE(vk::file_open(file, path("note").c_str(), vk::FileMode::ReadBinary));
        EXPECT_FALSE(vk::file_is_private(file));
        EXPECT_TRUE(vk::file_close(file));
    }
    EXPECT_FALSE(vk::file_is_private(file));  // closed
}

// Whether a file could be deleted is known before it is needed: the directory's rights for
// this user, and the attributes of the file and the directory (ext4 and most Linux file
// systems keep them; chattr sets them, as root only).
// The same answer comes for a path and for the file a lock holds there (from what the
// lock saw of it), each by the directory's rights as looked at then.
TEST_F(FileTest, RemovableFollowsTheDirectoryAndTheAttributes) {
    auto removable = [&](const char* name) {
        const std::string p = path(name);
        bool by_path = vk::file_removable(p.c_str());
        vk::DirectoryRights rights;
        vk::file_look_directory(p.c_str(), rights);
        EXPECT_EQ(vk::file_removable_in(p.c_str(), rights), by_path) << name;
        vk::FileLock lock;
        if (vk::file_lock(lock, p.c_str()) == vk::LockResult::Locked) {
            EXPECT_EQ(vk::file_lock_removable(lock, rights), by_path) << name;
            vk::file_unlock(lock);
        }
        return by_path;
    };
    put_raw(path("q"), "x");
    EXPECT_TRUE(removable("q"));
    EXPECT_FALSE(removable("absent/q"));
    fs::create_directory(path("ro"));
    put_raw(path("ro/q"), "x");
    ASSERT_EQ(::chmod(path("ro").c_str(), 0555), 0);
    // Root may delete in a read-only directory; anyone else may not.
    EXPECT_EQ(removable("ro/q"), ::geteuid() == 0);
    ASSERT_EQ(::chmod(path("ro").c_str(), 0755), 0);
    if (::geteuid() != 0) return;
    // A sticky directory of another user: only this user's names may go (root's always).
    fs::create_directory(path("sticky"));
    put_raw(path("sticky/q"), "x");
    ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chown(path("sticky").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(removable("sticky/q"));
    for (const char* attribute : {"+i", "+a"}) {
        std::string set = std::string("chattr ") + attribute + " " + path("q") + " 2>/dev/null";
        if (std::system(set.c_str()) != 0) {
            GTEST_SKIP() << "no file attributes on this file system";
        }
        EXPECT_FALSE(removable("q")) << attribute;
        std::string unset = "chattr -ia " + path("q");
        ASSERT_EQ(std::system(unset.c_str()), 0);
        EXPECT_TRUE(removable("q"));
    }
    // An append-only directory keeps every name in it.
    ASSERT_EQ(std::system(("chattr +a " + path("ro")).c_str()), 0);
    EXPECT_FALSE(removable("ro/q"));
    ASSERT_EQ(std::system(("chattr -a " + path("ro")).c_str()), 0);
}

TEST_F(FileTest, MissingFileDoesNotOpenForReading) {
    EXPECT_FALSE(vk::file_open(file, path("absent").c_str(), vk::FileMode::ReadText));
    EXPECT_FALSE(vk::file_open(file, path("absent").c_str(), vk::FileMode::ReadBinary));
    EXPECT_FALSE(vk::file_exists(path("absent").c_str()));
}

TEST_F(FileTest, RenameNewNeverOverwritesButReplaceDoes) {
    std::string a = path("a"), b = path("b"), c = path("c");
    put_raw(a, "A");
    put_raw(b, "B");
    EXPECT_FALSE(vk::file_rename_new(a.c_str(), b.c_str()));
    EXPECT_EQ(raw(a), "A");
    EXPECT_EQ(raw(b), "B");
    EXPECT_TRUE(vk::file_rename_new(a.c_str(), c.c_str()));
    EXPECT_FALSE(vk::file_exists(a.c_str()));
    EXPECT_EQ(raw(c), "A");
    EXPECT_TRUE(vk::file_replace(c.c_str(), b.c_str()));
    EXPECT_FALSE(vk::file_exists(c.c_str()));
    EXPECT_EQ(raw(b), "A");
    EXPECT_TRUE(vk::file_remove(b.c_str()));
    EXPECT_FALSE(vk::file_exists(b.c_str()));
    EXPECT_FALSE(vk::file_remove(b.c_str()));
}

TEST_F(FileTest, BackslashesSeparateDirectories) {
    fs::create_directories(dir / "sub");
    std::string dos = dir.string() + "\\sub\\m.txt";
    ASSERT_TRUE(vk::file_open(file, dos.c_str(), vk::FileMode::CreateNewText));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_TRUE(fs::exists(dir / "sub" / "m.txt"));
    EXPECT_TRUE(vk::file_exists(dos.c_str()));
    EXPECT_TRUE(vk::file_sync_directory_of(dos.c_str()));
}

// Raw writes keep their bytes in a text file, in order with translated writes, whether
// they are buffered or go out past the buffer in one call with what it holds.
TEST_F(FileTest, RawWritesStayUntranslatedAndInOrder) {
    std::string p = path("raw.txt");
    std::string big(vk::file_buffer_size + 7, 'b');
    big[0] = '\n';
    big[big.size() / 2] = '\n';
    std::string half(vk::file_buffer_size / 2, 'h');
    half.back() = '\n';
    for (int lead : {0, 1, vk::file_buffer_size - 3}) {
        SCOPED_TRACE(lead);
        ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateText));
        std::string lead_text(static_cast<size_t>(lead), 'x');
        EXPECT_TRUE(vk::file_puts(file, lead_text.c_str()));
        EXPECT_TRUE(vk::file_write_raw(file, "r\n", 2));
        EXPECT_TRUE(vk::file_write_raw(file, big.data(), static_cast<int>(big.size())));
        EXPECT_TRUE(vk::file_puts(file, "t\n"));
        EXPECT_TRUE(vk::file_write_raw(file, "", 0));
        EXPECT_TRUE(vk::file_write_raw(file, half.data(), static_cast<int>(half.size())));
        EXPECT_EQ(vk::file_tell(file),
                  lead + 2 + static_cast<int64_t>(big.size()) + 3 + vk::file_buffer_size / 2);
        ASSERT_TRUE(vk::file_close(file));
        EXPECT_EQ(raw(p), lead_text + "r\n" + big + "t\r\n" + half);
    }
}

TEST_F(FileTest, LargeFileWrittenInMixedPiecesReadsBackAfterASeekBack) {
    // Megabytes of a message file: buffered and raw pieces, a rewrite of an early
    // stretch after a seek back, and a sync, while the disk is told to write it out.
    std::string p = path("large.msg");
    std::string expected;
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateNewText));
    std::string block(300000, 'r');
    for (int i = 0; i < 40; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        EXPECT_TRUE(vk::file_puts(file, line.c_str()));
        expected += "line " + std::to_string(i) + "\r\n";
        block[0] = static_cast<char>('a' + i % 26);
        EXPECT_TRUE(vk::file_write_raw(file, block.data(), static_cast<int>(block.size())));
        expected += block;
    }
    EXPECT_EQ(vk::file_tell(file), static_cast<int64_t>(expected.size()));
    ASSERT_TRUE(vk::file_seek(file, 1000));
    EXPECT_TRUE(vk::file_write_raw(file, "REWRITTEN", 9));
    expected.replace(1000, 9, "REWRITTEN");
    EXPECT_TRUE(vk::file_sync(file));
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_EQ(raw(p), expected);
}

TEST_F(FileTest, RawPiecesOfEverySizeReadBackAtEveryOffset) {
    // Raw writes end at block boundaries and keep the rest: pieces around the buffer's
    // sizes, after text that leaves the file at odd offsets, must come back in order.
    std::string p = path("pieces.msg");
    std::string expected;
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::CreateNewText));
    std::mt19937 random(1939);
    const int b = vk::file_buffer_size;
    const int sizes[] = {1, 2, 77, b / 2 - 1, b / 2, b / 2 + 1, b - 1, b, b + 1, 3 * b + 5};
    std::string letters;
    for (int j = 0; j < 3 * b + 5 + 26; ++j)
        letters += static_cast<char>('a' + j % 26);
    for (int i = 0; i < 300; ++i) {
        int size = sizes[random() % std::size(sizes)];
        std::string piece = letters.substr(static_cast<size_t>(i % 26), static_cast<size_t>(size));
        if (random() % 4 == 0) {
            piece.back() = '\n';  // a text write: its LF is stored as CR LF
            EXPECT_TRUE(vk::file_write(file, piece.data(), size));
            piece.back() = '\r';
            piece += '\n';
        } else {
            EXPECT_TRUE(vk::file_write_raw(file, piece.data(), size));
        }
        expected += piece;
        ASSERT_EQ(vk::file_tell(file), static_cast<int64_t>(expected.size()));
    }
    ASSERT_TRUE(vk::file_close(file));
    EXPECT_TRUE(raw(p) == expected);
}

TEST_F(FileTest, OverlongPathIsRefusedNotCut) {
    std::string p = dir.string() + "/" + std::string(vk::max_path, 'n');
    EXPECT_FALSE(vk::file_open(file, p.c_str(), vk::FileMode::AppendText));
    EXPECT_FALSE(vk::file_exists(p.c_str()));
}

TEST_F(FileTest, FullDiskFailsTheWriteAndTheClose) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(vk::file_open(file, "/dev/full", vk::FileMode::AppendBinary));
    EXPECT_TRUE(vk::file_write(file, "buffered", 8));  // not written yet
    EXPECT_FALSE(vk::file_sync(file));
    EXPECT_FALSE(vk::file_write(file, "more", 4));  // the failure is sticky
    EXPECT_FALSE(vk::file_close(file));
    EXPECT_FALSE(vk::file_is_open(file));
}

TEST_F(FileTest, FullDiskFailsARawWritePastTheBuffer) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(vk::file_open(file, "/dev/full", vk::FileMode::AppendText));
    EXPECT_TRUE(vk::file_write_raw(file, "held\r\n", 6));
    std::string big(vk::file_buffer_size, 'b');
    EXPECT_FALSE(vk::file_write_raw(file, big.data(), static_cast<int>(big.size())));
    EXPECT_FALSE(vk::file_write_raw(file, "x", 1));  // the failure is sticky
    EXPECT_FALSE(vk::file_close(file));
}

TEST_F(FileTest, ReplaceDurablyKeepsTheModeOfTheFileItReplaces) {
    const std::string work = path(".q.work");
    const std::string queue = path("q");
    for (fs::perms mode : {fs::perms(0644), fs::perms(0640), fs::perms(0600)}) {
        put_raw(work, "new");
        fs::permissions(work, fs::perms(0600));
        put_raw(queue, "old");
        fs::permissions(queue, mode);
        ASSERT_TRUE(vk::file_replace_durably(work.c_str(), queue.c_str()));
        EXPECT_EQ(raw(queue), "new");
        EXPECT_EQ(fs::status(queue).permissions(), mode);
        EXPECT_FALSE(fs::exists(work));
    }
    // A queue file that has gone is not brought back.
    fs::remove(queue);
    put_raw(work, "new");
    EXPECT_FALSE(vk::file_replace_durably(work.c_str(), queue.c_str()));
    EXPECT_FALSE(fs::exists(queue));
    EXPECT_EQ(raw(work), "new");
}

TEST_F(FileTest, LockIsHeldUntilReleasedAndAGoneFileIsNoLock) {
    const std::string queue = path("q");
    put_raw(queue, "mail");
    vk::FileLock first;
    vk::FileLock second;
    EXPECT_EQ(vk::file_lock(first, queue.c_str()), vk::LockResult::Locked);
    EXPECT_EQ(vk::file_lock(second, queue.c_str()), vk::LockResult::Busy);
    EXPECT_EQ(second.fd, -1);
    vk::file_unlock(first);
    EXPECT_EQ(vk::file_lock(second, queue.c_str()), vk::LockResult::Locked);
    vk::file_unlock(second);
    vk::file_unlock(second);  // nothing held: nothing happens
    EXPECT_EQ(vk::file_lock(first, path("missing").c_str()), vk::LockResult::Gone);
    EXPECT_EQ(vk::file_lock(first, path("missing/q").c_str()), vk::LockResult::Gone);
    EXPECT_EQ(first.fd, -1);
}

// A queue file is read through its lock: the very file that was locked, from its start
// each time (an earlier File of the lock moved the shared position), only while its path
// still names it, and only a regular file named by the path itself, so that a symlink, a
// FIFO or a device standing there when it was locked is never read. The lock goes with
// the last descriptor of it.
TEST_F(FileTest, LockedFileIsReadThroughTheLockOnlyWhenRegular) {
    const std::string queue = path("q");
    put_raw(queue, "mail");
    vk::FileLock lock;
    ASSERT_EQ(vk::file_lock(lock, queue.c_str()), vk::LockResult::Locked);
    EXPECT_TRUE(lock.regular);
    EXPECT_EQ(lock.owner, ::geteuid());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(vk::file_open_locked(file, lock, queue.c_str()));
        char text[8] = {};
        EXPECT_EQ(vk::file_read(file, text, sizeof text), 4);
        EXPECT_STREQ(text, "mail");
        EXPECT_TRUE(vk::file_lock_is_on(lock, file));
        EXPECT_TRUE(vk::file_close(file));
    }
    vk::FileLock other;
    EXPECT_EQ(vk::file_lock(other, queue.c_str()), vk::LockResult::Busy);
    // The lock outlives a File of it that is still open.
    ASSERT_TRUE(vk::file_open_locked(file, lock, queue.c_str()));
    vk::file_unlock(lock);
    EXPECT_EQ(vk::file_lock(other, queue.c_str()), vk::LockResult::Busy);
    EXPECT_TRUE(vk::file_close(file));
    EXPECT_EQ(vk::file_lock(other, queue.c_str()), vk::LockResult::Locked);
    vk::file_unlock(other);
    EXPECT_FALSE(vk::file_open_locked(file, lock, queue.c_str()));  // nothing held
    // Another file put at the path since the lock, or the file gone: nothing is read.
    ASSERT_EQ(vk::file_lock(lock, queue.c_str()), vk::LockResult::Locked);
    fs::remove(queue);
    EXPECT_FALSE(vk::file_open_locked(file, lock, queue.c_str()));
    put_raw(queue, "other");
    EXPECT_FALSE(vk::file_open_locked(file, lock, queue.c_str()));
    EXPECT_FALSE(vk::file_is_open(file));
    vk::file_unlock(lock);

    fs::remove(queue);
    put_raw(path("target"), "secret");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(path("target"), path("link"));
    fs::create_symlink("/dev/zero", path("zero"));
    for (const char* name : {"fifo", "link", "zero"}) {
        vk::LockResult held = vk::file_lock(lock, path(name).c_str());
        ASSERT_TRUE(held == vk::LockResult::Locked || held == vk::LockResult::Unsupported) << name;
        EXPECT_FALSE(lock.regular) << name;
        EXPECT_FALSE(vk::file_open_locked(file, lock, path(name).c_str())) << name;
        EXPECT_FALSE(vk::file_is_open(file)) << name;
        vk::file_unlock(lock);
    }
}

}  // namespace

// Read to the end, a seek back into the last block and a read again: the same bytes,
// whether the block was kept or read anew. Without keeping it, a change made meanwhile
// through another descriptor is seen (the mailbox relies on that); kept, the block read
// before stands.
TEST_F(FileTest, LastBlockKeptOnlyWhenAsked) {
    std::string p = path("q.txt");
    put_raw(p, "header\r\nbody\r\n");
    for (bool keep : {false, true}) {
        ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadBinary));
        if (keep) vk::file_keep_last_block(file);
        std::string first;
        for (int c; (c = vk::file_getc(file)) >= 0;)
            first += static_cast<char>(c);
        EXPECT_EQ(first, "header\r\nbody\r\n");
        EXPECT_EQ(vk::file_tell(file), 14);
        put_raw(p, "HEADER\r\nBODY\r\n");  // the same size, written elsewhere
        ASSERT_TRUE(vk::file_seek(file, 8));
        std::string again;
        for (int c; (c = vk::file_getc(file)) >= 0;)
            again += static_cast<char>(c);
        EXPECT_EQ(again, keep ? "body\r\n" : "BODY\r\n") << "keep " << keep;
        EXPECT_EQ(vk::file_tell(file), 14);
        ASSERT_TRUE(vk::file_close(file));
        put_raw(p, "header\r\nbody\r\n");
    }
}
