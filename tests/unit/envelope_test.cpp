// Queue layouts: the work name, bare addresses and the plain-file conversion.
#include "smtp/envelope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "session/options.h"

namespace {

namespace fs = std::filesystem;

// Checks how a queue file's name and content become a converted file that lists the sender and
// recipients first and the message after them. The name and address functions are plain text work
// and run from tables of input and expected result. The conversion tests share a fixture with a
// fresh directory and reset options: they write a queue file, lock it, hand path and lock to
// build_envelope, release the lock, then compare bytes and look for files left behind.
TEST(WorkName, ReplacesTheExtensionOfTheFileNameOnly) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Both kinds of slash end a directory, and only the last dot after the last slash starts the
    // extension. In "a.b/c.d\e" both dots belong to directories, so ".wrk" is appended to "e";
    // "x.y.z" loses just ".z".
    const Case cases[] = {
        {"q/MSG1.TXT", "q/MSG1.wrk"},
        {"MSG1", "MSG1.wrk"},
        {"out.d/q/MSG1", "out.d/q/MSG1.wrk"},
        {"out.d\\q\\MSG1", "out.d\\q\\MSG1.wrk"},
        {"a.b/c.d\\e", "a.b/c.d\\e.wrk"},
        {"q/x.y.z", "q/x.y.wrk"},
        {"q/name.", "q/name.wrk"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(vk::work_name(c.path, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.expected) << c.path;
    }
}

TEST(WorkName, RefusesWhatDoesNotFit) {
    char out[9];
    EXPECT_TRUE(vk::work_name("abcd.txt", out, sizeof out));  // "abcd.wrk" and NUL
    EXPECT_STREQ(out, "abcd.wrk");
    EXPECT_FALSE(vk::work_name("abcde.txt", out, sizeof out));
    // The limit is on the result, not the input: "abcde" alone would fit, but "abcde.wrk" is 9
    // characters and needs 10 bytes with its NUL.
    EXPECT_FALSE(vk::work_name("abcde", out, sizeof out));
}

TEST(CleanAddress, ReducesAFieldEntryToTheBareAddress) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Text between angle brackets wins over what surrounds it; without them a comment is cut from
    // its '(' on. Blanks and control characters go, 0x7f included. The literal with \x7f is split
    // in two because the 'b' after it is a hex digit and would otherwise be read as part of the
    // escape.
    const Case cases[] = {
        {"John Doe <john@example.org>", "john@example.org"},
        {"john@example.org (John Doe)", "john@example.org"},
        {"<>", ""},
        {"j o h n @ example . org", "john@example.org"},
        {" \tjohn@example.org\r\n", "john@example.org"},
        {"<john@example.org> trailing", "john@example.org"},
        {"\"A <b>\" <c@d>", "b"},  // the first '<' counts, quoting is not read
        {"john(comment never closed", "john"},
        {"a\x01\x7f"
         "b@c",
         "ab@c"},
        // UTF-8 stays (RFC 6531), so that the address still names its mailbox.
        {"J\xc3\xbcrgen <j\xc3\xbcrgen@example.de>", "j\xc3\xbcrgen@example.de"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // clean_address takes a writable pointer, which a literal cannot give, so each case works
        // on its own copy.
        std::string text = c.text;
        EXPECT_STREQ(vk::clean_address(text.data()), c.expected) << c.text;
    }
}

// The conversion as a run makes it: under the queue file's lock.
bool convert(const std::string& queue, const std::string& work) {
    vk::FileLock lock;
    // The result is not looked at: for a missing queue file nothing is held, and build_envelope
    // itself has to return false then.
    vk::file_lock(lock, queue.c_str());
    bool converted = vk::build_envelope(queue.c_str(), work.c_str(), lock);
    // Released before returning, because a second FileLock on a file still held gets Busy and the
    // tests convert the same path again.
    vk::file_unlock(lock);
    return converted;
}

class BuildEnvelope : public ::testing::Test {
   protected:
    void SetUp() override {
        // vk::options is shared by the whole process and some cases set from_address, so it is
        // reset on the way in and again in TearDown.
        vk::reset_options();
        dir = fs::path(::testing::TempDir()) /
              ("envelope_test_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        vk::reset_options();
        fs::remove_all(dir);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static std::string raw(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened reads as an empty string, not as an error, so a match with
        // non-empty text also shows that the file exists.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put_raw(const std::string& p, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes it
        // before the code under test opens the file. An existing file is truncated, so cases can
        // reuse one queue name.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Names beginning with a dot are listed too, so a leftover work file shows up. The order is
    // unspecified; comparing with more than one name would need a sort.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir))
            found.push_back(e.path().filename());
        return found;
    }

    fs::path dir;
};

struct Conversion {
    const char* what;
    std::string input;
    std::string expected;  // the rewritten file; empty when the conversion must fail
    // Plays the part of -f. Null leaves it unset, and a message without a sender field then fails;
    // when set, the sender line becomes "." and not this address.
    const char* from_address = nullptr;
};

// The expected layout is the sender, one recipient per line, an empty line, then the message from
// its first address field on, with bare LF turned into CR LF. "From: a@x\nTo: b@y\n\n" starts with
// "a@x\r\nb@y\r\n\r\n" and then repeats both fields. A last line without a line end gets none.
TEST_F(BuildEnvelope, RewritesThePlainFileByteForByte) {
    // Longer than one piece of the line buffer, so it is copied in several pieces and no CR LF may
    // appear where they join.
    const std::string long_line(1500, 'x');
    const std::string full_line(1022, 'y');  // fills the line buffer with its CR
    // Recipients come out by kind, To before CC before BCC, whatever their order in the header.
    // Resent-To displaces plain To addresses before and after it, while a plain CC ahead of the
    // block still counts if no Resent-CC follows. Fields that do not count are still copied with
    // the message.
    const Conversion cases[] = {
        {"one sender, two recipients",
         "From: Ann <ann@example.org>\r\nTo: bob@example.org, Cy <cy@example.net>\r\n"
         "Subject: hi\r\n\r\nbody\r\n",
         "ann@example.org\r\nbob@example.org\r\ncy@example.net\r\n\r\n"
         "From: Ann <ann@example.org>\r\nTo: bob@example.org, Cy <cy@example.net>\r\n"
         "Subject: hi\r\n\r\nbody\r\n"},
        {"names in any case, LF line ends", "from: a@x\nTO: b@y\ncc: c@z\nBcc: d@w\n\nbody\n",
         "a@x\r\nb@y\r\nc@z\r\nd@w\r\n\r\nfrom: a@x\r\nTO: b@y\r\ncc: c@z\r\nBcc: d@w\r\n"
         "\r\nbody\r\n"},
        {"a blank before the colon is no field name", "From: a@x\nTo : b@y\nCC: c@z\n\n",
         "a@x\r\nc@z\r\n\r\nFrom: a@x\r\nTo : b@y\r\nCC: c@z\r\n\r\n"},
        {"every To field counts", "To: b@y\nFrom: a@x\nTo: c@z\n\n",
         "a@x\r\nb@y\r\nc@z\r\n\r\nTo: b@y\r\nFrom: a@x\r\nTo: c@z\r\n\r\n"},
        {"all To fields, then all CC fields, then all BCC fields",
         "From: a@x\nBCC: h@w\nCC: e@v,\n f@v\nTo: b@y,\n  c@y\nTo: d@y\ncc: g@v\nBcc: i@w\n\n",
         "a@x\r\nb@y\r\nc@y\r\nd@y\r\ne@v\r\nf@v\r\ng@v\r\nh@w\r\ni@w\r\n\r\n"
         "From: a@x\r\nBCC: h@w\r\nCC: e@v,\r\n f@v\r\nTo: b@y,\r\n  c@y\r\nTo: d@y\r\n"
         "cc: g@v\r\nBcc: i@w\r\n\r\n"},
        {"every Resent- field counts; plain fields in and after the block do not",
         "To: p@y\nResent-To: s@y\nTo: q@y\nResent-CC: t@y\nResent-To: u@y\n\n",
         ".\r\ns@y\r\nu@y\r\nt@y\r\n\r\nTo: p@y\r\nResent-To: s@y\r\nTo: q@y\r\n"
         "Resent-CC: t@y\r\nResent-To: u@y\r\n\r\n",
         "me@here"},
        {"Resent- fields replace the plain ones",
         "Resent-From: r@x\nResent-To: s@y\nFrom: a@x\nTo: b@y\nCC: c@z\n\n",
         "r@x\r\ns@y\r\n\r\nResent-From: r@x\r\nResent-To: s@y\r\nFrom: a@x\r\nTo: b@y\r\n"
         "CC: c@z\r\n\r\n"},
        {"a plain field before the Resent- block stays",
         "CC: c@z\nResent-From: r@x\nResent-To: s@y\n\n",
         "r@x\r\ns@y\r\nc@z\r\n\r\nCC: c@z\r\nResent-From: r@x\r\nResent-To: s@y\r\n\r\n"},
        {"Received: after a field ends the scan",
         "From: a@x\nCC: c@z\nReceived: by relay\nTo: b@y\n\nbody",
         "a@x\r\nc@z\r\n\r\nFrom: a@x\r\nCC: c@z\r\nReceived: by relay\r\nTo: b@y\r\n\r\nbody"},
        {"lines before the first field are left out",
         "From ann Tue Dec 22 00:45:48 2026\nReceived: from x\n  by y\n\nFrom: a@x\nTo: b@y\n"
         "\nbody\n",
         "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\nbody\r\n"},
        {"folded field; the indented body line is no continuation",
         "From: a@x\nTo: b@y,\n  c@z\n\tCc Name <d@w>\n\n  e@v\n",
         "a@x\r\nb@y\r\nc@z\r\nd@w\r\n\r\nFrom: a@x\r\nTo: b@y,\r\n  c@z\r\n\tCc Name <d@w>\r\n"
         "\r\n  e@v\r\n"},
        {"group syntax", "From: a@x\nTo: friends: b@y, c@z;\n\n",
         "a@x\r\nb@y\r\nc@z\r\n\r\nFrom: a@x\r\nTo: friends: b@y, c@z;\r\n\r\n"},
        {"a comma inside quotes or a comment does not split",
         "From: \"Doe, Ann\" <a@x>\nTo: \"Doe, John\" <j@x>, k@x (Kay; K.)\n\n",
         "a@x\r\nj@x\r\nk@x\r\n\r\nFrom: \"Doe, Ann\" <a@x>\r\n"
         "To: \"Doe, John\" <j@x>, k@x (Kay; K.)\r\n\r\n"},
        {"a quote not closed on its line splits", "From: a@x\nTo: \"Doe, John <j@x>\n\n",
         "a@x\r\n\"Doe\r\nj@x\r\n\r\nFrom: a@x\r\nTo: \"Doe, John <j@x>\r\n\r\n"},
        {"no From: fails without -f", "To: b@y\n\nbody\n", ""},
        {"no From: gives \".\" with -f", "To: b@y\n\nbody\n",
         ".\r\nb@y\r\n\r\nTo: b@y\r\n\r\nbody\r\n", "me@here"},
        {"no recipient field fails", "From: a@x\nSubject: s\n\nbody\n", ""},
        {"a header that never ends fails", "From: a@x\nTo: b@y\n", ""},
        {"long lines, NUL bytes and a last line without line end",
         "From: a@x\nTo: b@y\n\n" + long_line + "\n" + full_line + "\r\n" +
             std::string("n\0ul\r\nlast", 10),
         "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n" + long_line + "\r\n" + full_line +
             "\r\nnul\r\nlast"},
        {"CR LF lines kept as they stand among lines that are not",
         "From: a@x\r\nTo: b@y\n\r\nclean\r\nbare\n" + std::string("nul\0\r\n", 6) + full_line +
             std::string("\r\0\n", 3) + "cr\rmid\r\n\r\r\nlast\r",
         "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\nclean\r\nbare\r\nnul\r\n" + full_line +
             "\r\ncr\rmid\r\n\r\r\nlast\r"},
        // A data CR that fills the line buffer, then CR LF: the piece after it reads as
        // the LF alone, yet the CR stays data.
        {"a CR that fills the line buffer before CR LF",
         "From: a@x\r\nTo: b@y\r\n\r\n" + std::string(1022, 'z') + "\r\r\nnext\r\n",
         "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n" + std::string(1022, 'z') +
             "\r\r\nnext\r\n"},
        // The CR of the line end that fills the buffer, then NUL and LF: one CR LF.
        {"a line-end CR that fills the line buffer, NUL before its LF",
         "From: a@x\r\nTo: b@y\r\n\r\n" + std::string(1022, 'z') + std::string("\r\0\nnext\r\n", 9),
         "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n" + std::string(1022, 'z') +
             "\r\nnext\r\n"},
    };
    const std::string queue = path("MSG1.TXT");
    // build_envelope uses the work name it is given; this is the form conversion_name makes for
    // MSG1.TXT.
    const std::string work = path(".MSG1.TXT.voskel-send");
    const std::string again = path(".again.voskel-send");
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, null included, so that an address from an earlier case does not carry
        // over.
        vk::options.from_address = c.from_address;
        put_raw(queue, c.input);
        if (c.expected.empty()) {
            EXPECT_FALSE(convert(queue, work));
            // Only the queue file may remain: a failed conversion must leave no work file behind.
            EXPECT_EQ(names(), std::vector<std::string>{"MSG1.TXT"});
        } else {
            EXPECT_TRUE(convert(queue, work));
            EXPECT_EQ(raw(work), c.expected);
            // Converting it again changes nothing: a failed message stays in this form.
            EXPECT_TRUE(convert(work, again));
            EXPECT_EQ(raw(again), c.expected);
            // Both outputs must go, or the directory listing of a later failing case would find
            // them.
            fs::remove(work);
            fs::remove(again);
        }
        // The queue file itself is never written.
        EXPECT_EQ(raw(queue), c.input);
    }
}

TEST_F(BuildEnvelope, ManyRecipientsOnOneLongLineAllArriveWhole) {
    // About 1400 characters on one line, so that pieces of the line buffer end inside
    // entries, inside quoted names among them.
    std::string to = "To: ";
    std::string recipients;
    for (int i = 0; i < 40; ++i) {
        std::string address = "user" + std::to_string(i) + "@example.org";
        to += (i > 0 ? ", " : "") + std::string("\"Doe, N") + std::to_string(i) + "\" <" + address +
              ">";
        recipients += address + "\r\n";
    }
    // The second piece of a long Subject begins like a To field, and is none.
    const std::string subject = "Subject: " + std::string(1014, 's') + "To: z@example.org";
    const std::string header = "From: a@x\r\n" + to + "\r\n" + subject + "\r\n\r\n";
    const std::string queue = path("MSG1.TXT");
    const std::string work = path(".MSG1.TXT.voskel-send");
    put_raw(queue, header + "body\r\n");
    EXPECT_TRUE(convert(queue, work));
    EXPECT_EQ(raw(work), "a@x\r\n" + recipients + "\r\n" + header + "body\r\n");
}

TEST(ConversionName, IsHiddenBesideTheQueueFileAndLeadsBackToIt) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The file name is kept whole, extension included, unlike in work_name; that is what allows
    // conversion_owner to get it back. The dot goes after the last slash of either kind.
    const Case cases[] = {
        {"q/MSG1.TXT", "q/.MSG1.TXT.voskel-send"},
        {"MSG1", ".MSG1.voskel-send"},
        {"out.d\\q\\MSG1", "out.d\\q\\.MSG1.voskel-send"},
        {"q/C.wrk", "q/.C.wrk.voskel-send"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(vk::conversion_name(c.path, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.expected) << c.path;
    }
    char small[17];
    EXPECT_TRUE(vk::conversion_name("MSG", small, sizeof small));  // 16 and NUL
    // ".MSG1.voskel-send" is 17 characters and needs 18 bytes with its NUL, one more than there
    // is.
    EXPECT_FALSE(vk::conversion_name("MSG1", small, sizeof small));

    char owner[64];
    EXPECT_TRUE(vk::conversion_owner(".MSG1.TXT.voskel-send", owner, sizeof owner));
    EXPECT_STREQ(owner, "MSG1.TXT");
    // Only names the conversion makes: never a file that could be mail.
    for (const char* other : {"MSG1.TXT.voskel-send", "..voskel-send", ".voskel-send", ".MSG1.TXT",
                              ".MSG1.voskel-sendx", ".x.tmp"}) {
        // The name needs the leading dot, a non-empty owner and the suffix at its very end.
        // "..voskel-send" has nothing between dot and suffix, and in ".voskel-send" the one dot
        // cannot serve as both.
        EXPECT_FALSE(vk::conversion_owner(other, owner, sizeof owner)) << other;
    }
}

TEST_F(BuildEnvelope, LeftoverWorkFileIsReplacedNotWrittenThrough) {
    const std::string queue = path("MSG1");
    const std::string work = path(".MSG1.voskel-send");
    put_raw(queue, "From: a@x\nTo: b@y\n\n");
    // A killed run's work file; and a link at the work name must not lead the writes
    // into the file it names.
    put_raw(path("victim"), "keep me");
    fs::create_symlink(dir / "victim", work);
    EXPECT_TRUE(convert(queue, work));
    // Needed beside the content check, because raw() follows links and would find the right text
    // through one as well.
    EXPECT_FALSE(fs::is_symlink(work));
    EXPECT_EQ(raw(work), "a@x\r\nb@y\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n");
    EXPECT_EQ(raw(path("victim")), "keep me");
    EXPECT_EQ(raw(queue), "From: a@x\nTo: b@y\n\n");
}

// What a neighbour may put at a queue file's name after the run locked it: a symlink (to
// a file of ours, or to /dev/zero, which never ends), a FIFO (whose open would block), or
// another regular file. None is read; no work file is left.
TEST_F(BuildEnvelope, OnlyTheLockedRegularFileIsRead) {
    const std::string queue = path("MSG1");
    const std::string work = path(".MSG1.voskel-send");
    // A complete message, used for the locked file, the link's target and the replacement alike.
    // Reading one of them would let the conversion succeed, so a refusal cannot come from bad
    // content.
    const std::string text = "From: a@x\nTo: b@y\n\n";
    put_raw(path("secret"), text);
    // An ASSERT inside a lambda leaves only the lambda, so a failed mkfifo is recorded but the
    // loop goes on.
    const std::function<void()> swaps[] = {
        [&] { fs::create_symlink(dir / "secret", queue); },
        [&] { fs::create_symlink("/dev/zero", queue); },
        [&] { ASSERT_EQ(::mkfifo(queue.c_str(), 0600), 0); },
        [&] { put_raw(queue, text); },
    };
    for (const auto& swap : swaps) {
        put_raw(queue, text);
        vk::FileLock lock;
        // Locked directly and not through convert(), since the swap has to fall between the lock
        // and the conversion. The lock stays on the removed file while the path names something
        // else.
        ASSERT_EQ(vk::file_lock(lock, queue.c_str()), vk::LockResult::Locked);
        fs::remove(queue);
        swap();
        EXPECT_FALSE(vk::build_envelope(queue.c_str(), work.c_str(), lock));
        EXPECT_FALSE(fs::exists(work));
        vk::file_unlock(lock);
        // Removes the swapped-in entry itself, not a link's target. If it stayed, the next put_raw
        // would write through the link, or block opening a FIFO that has no reader.
        fs::remove(queue);
    }
}

TEST_F(BuildEnvelope, FailureToOpenOrCreateChangesNothing) {
    const std::string work = path(".MSG1.TXT.voskel-send");
    EXPECT_FALSE(convert(path("nothing.txt"), work));
    EXPECT_TRUE(names().empty());
    const std::string text = "From: a@x\nTo: b@y\n\n";
    // A directory at the work name cannot be created as a file, not even by root.
    const std::string queue = path("MSG1.TXT");
    put_raw(queue, text);
    fs::create_directories(work);
    EXPECT_FALSE(convert(queue, work));
    EXPECT_EQ(raw(queue), text);
    // The directory is empty, so cleaning up with a call that also deletes empty directories would
    // take it away.
    EXPECT_TRUE(fs::is_directory(work));
    fs::remove(work);
    // A read-only directory stops every user but root.
    fs::create_directories(dir / "ro");
    const std::string ro_queue = path("ro/MSG1.TXT");
    put_raw(ro_queue, text);
    // Execute permission stays so that the queue file can still be reached by name; without write
    // permission no new name can be made beside it.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Tries a real create instead of checking the user, so the checks below run only where the
    // permission takes effect.
    bool writable = static_cast<bool>(std::ofstream(path("ro/probe")));
    if (!writable) {
        EXPECT_FALSE(convert(ro_queue, path("ro/.MSG1.TXT.voskel-send")));
        EXPECT_EQ(raw(ro_queue), text);
    }
    // Write permission has to come back before TearDown, or remove_all could not delete what is
    // inside.
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST_F(BuildEnvelope, WriteFailureLeavesTheQueueFileAndNoWorkFile) {
    // A file-size limit makes the writes fail part-way, as a full disk does.
    const std::string text = "From: a@x\nTo: b@y\n\n" + std::string(300000, 'b') + "\n";
    const std::string queue = path("MSG1.TXT");
    put_raw(queue, text);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be restored without privileges. 100000
    // bytes is well under the 300000 of the body, so writing stops part-way.
    limit.rlim_cur = 100000;
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error instead, so
    // this must come before the limit is set.
    sigaction(SIGXFSZ, &ignore, &old_action);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The result is kept and checked after the limit is lifted, because the limit covers the whole
    // process, the test's own output files included.
    bool result = convert(queue, path(".MSG1.TXT.voskel-send"));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_FALSE(result);
    EXPECT_EQ(raw(queue), text);
    // The partly written work file must be gone too.
    EXPECT_EQ(names(), std::vector<std::string>{"MSG1.TXT"});
}

}  // namespace
