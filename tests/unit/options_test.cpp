// The argument scan: option syntax, values, argument files and the completeness check.
#include "session/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/host.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;

class OptionsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        vk::reset_options();
        // Unique per process: several builds may run these tests at the same time.
        dir = fs::path(::testing::TempDir()) /
              ("options_test_" + std::to_string(std::random_device{}()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds a writable argv (program name first) that lives as long as the test, since
    // the options point into it.
    char** make_argv(const std::vector<std::string>& args) {
        storage.emplace_back("voskel");
        for (const std::string& a : args)
            storage.push_back(a);
        argv.clear();
        for (size_t i = storage.size() - args.size() - 1; i < storage.size(); ++i) {
            argv.push_back(storage[i].data());
        }
        argv.push_back(nullptr);
        return argv.data();
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }

    // Scans args; returns the error position (-1 when every argument was valid).
    int scan(const std::vector<std::string>& args) {
        char** v = make_argv(args);
        vk::scan_arguments(argc(), v);
        return vk::scan_state.error_position;
    }

    // Writes an argument file with exact bytes; returns "+" and its path.
    std::string arg_file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        std::string arg = "+";
        arg.append((dir / name).string());
        return arg;
    }

    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::deque<std::string> storage;
    std::vector<char*> argv;
};

struct ValidityCase {
    std::vector<std::string> args;
    int error_position;  // -1 = all valid
    char pending;        // pending option after the scan
};

TEST_F(OptionsTest, OptionSyntaxTable) {
    const ValidityCase cases[] = {
        {{"-rhost"}, 1, 0},  // value in the same argument
        {{"-r"}, -1, 'r'},   // arguments end while a value waits
        {{"-r", "host:"}, -1, 0},
        {{"-R"}, 1, 0},  // upper case
        {{"-"}, 1, 0},
        {{"host"}, 1, 0},
        {{"-k"}, 1, 0},  // letter not in the table
        {{"-ull"}, -1, 0},
        {{"-ulx"}, 1, 0},
        {{"-ob", "-od", "-obdb"}, -1, 0},
        {{"-obx"}, 1, 0},
        {{"-mu", "x"}, -1, 0},
        {{"-mx"}, 1, 0},
        {{"-mua"}, 1, 0},  // a second sub-letter
        {{"-qe"}, -1, 'q'},
        {{"-qx"}, 1, 0},
        {{"-rx"}, 1, 0},           // -r takes no sub-letter
        {{"-p", "user"}, 2, 'p'},  // no ':'; the option stays pending
        {{"-p", "user:"}, -1, 0},
        {{"-ec", "user"}, 2, 'e'},  // a single mechanism needs the password
        {{"-el", "user"}, 2, 'e'},
        {{"-e", "user"}, -1, 0},
        {{"-ec", "user:pw"}, -1, 0},
        {{"-v", "-1"}, -1, 0},  // a value may begin with '-'
        {{"-d", "x", "-v"}, -1, 'v'},
        {{"-x", "-R"}, -1, 0},
        {{"-v", "1", "-R", "-v", "2"}, 3, 0},
    };
    for (const ValidityCase& c : cases) {
        vk::reset_options();
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(scan(c.args), c.error_position);
        EXPECT_EQ(vk::scan_state.pending_option, c.pending);
    }
}

TEST_F(OptionsTest, ScanStopsAtFirstInvalidArgument) {
    EXPECT_EQ(scan({"-v", "1", "-R", "-v", "2"}), 3);
    EXPECT_EQ(vk::options.verbosity, 1);
}

TEST_F(OptionsTest, ServerValues) {
    scan({"-r", ":995", "-s", "mail.example:"});
    EXPECT_EQ(vk::options.pop_host, nullptr);  // phase off, port kept
    EXPECT_EQ(vk::options.pop_port, 995);
    EXPECT_STREQ(vk::options.smtp_host, "mail.example");
    EXPECT_EQ(vk::options.smtp_port, 25);

    vk::reset_options();
    scan({"-r", "pop.example:2110:9", "-s", "smtp:587"});
    EXPECT_STREQ(vk::options.pop_host, "pop.example");
    EXPECT_EQ(vk::options.pop_port, 2110);  // digits up to the first other character
    EXPECT_STREQ(vk::options.smtp_host, "smtp");
    EXPECT_EQ(vk::options.smtp_port, 587);
    EXPECT_STREQ(argv[2], "pop.example");  // split in place

    // An IPv6 address in brackets keeps its colons; the port follows the ']'.
    vk::reset_options();
    scan({"-r", "[::1]:2110", "-s", "[2001:db8::1]"});
    EXPECT_STREQ(vk::options.pop_host, "[::1]");
    EXPECT_EQ(vk::options.pop_port, 2110);
    EXPECT_STREQ(vk::options.smtp_host, "[2001:db8::1]");
    EXPECT_EQ(vk::options.smtp_port, 25);
}

TEST_F(OptionsTest, DecimalReading) {
    struct {
        const char* text;
        uint16_t value;
    } const cases[] = {
        {"-1", 65535}, {"65537", 1}, {" \t+12x", 12}, {"abc", 0},    {"", 0},
        {"-", 0},      {"0", 0},     {"5", 5},        {"-65535", 1}, {"4294967297", 1},
    };
    for (const auto& c : cases) {
        vk::reset_options();
        SCOPED_TRACE(c.text);
        scan({"-v", c.text});
        EXPECT_EQ(vk::options.verbosity, c.value);
    }
}

TEST_F(OptionsTest, PortOutsideItsRangeIsRefused) {
    struct {
        const char* text;
        int port;  // -1: the value is invalid
    } const cases[] = {
        {"1", 1},   {"65535", 65535}, {" +25", 25},  {"2110:9", 2110},
        {"", 110},  {"0", -1},        {"65536", -1}, {"70000", -1},
        {"-1", -1}, {"-110", -1},     {"abc", -1},   {"4294967406", -1},
    };
    for (const auto& c : cases) {
        vk::reset_options();
        SCOPED_TRACE(c.text);
        std::string value = std::string("pop:") + c.text;
        if (c.port < 0) {
            EXPECT_EQ(scan({"-r", value}), 2);
            EXPECT_EQ(vk::options.pop_host, nullptr);  // nothing taken, nothing split
            EXPECT_EQ(argv[2], value);
            EXPECT_EQ(vk::options.pop_port, 110);
            vk::reset_options();
            EXPECT_EQ(scan({"-s", value}), 2);
            EXPECT_EQ(vk::options.smtp_port, 25);
        } else {
            EXPECT_EQ(scan({"-r", value}), -1);
            EXPECT_EQ(vk::options.pop_port, c.port);
        }
    }
}

TEST_F(OptionsTest, SecretsLeaveTheArgumentVector) {
    // Both passwords are copied and their bytes in the arguments overwritten, so that
    // the process's command line does not show them; the user names stay.
    std::string file = arg_file("login", "-e ann:filesecret");
    scan({"-p", "joe:pa:ss", "-p", "joe:second", file});
    EXPECT_STREQ(vk::options.pop_password, "second");
    EXPECT_STREQ(vk::options.esmtp_password, "filesecret");
    EXPECT_EQ(std::string(argv[2], 9), std::string("joe\0\0\0\0\0\0", 9));
    EXPECT_EQ(std::string(argv[4], 10), std::string("joe\0\0\0\0\0\0\0", 10));
    EXPECT_STREQ(vk::options.esmtp_user, "ann");

    vk::forget_secret(vk::options.pop_password);
    EXPECT_STREQ(vk::options.pop_password, "");
    EXPECT_STREQ(vk::options.esmtp_password, "filesecret");

    // A secret too long for its copy is an invalid value, taken nowhere.
    vk::reset_options();
    std::string longest = "u:" + std::string(8191, 't');
    std::string too_long = "u:" + std::string(8192, 't');
    EXPECT_EQ(scan({"-p", longest, "-e", too_long}), 4);
    EXPECT_EQ(std::strlen(vk::options.pop_password), 8191u);
    EXPECT_EQ(vk::options.esmtp_user, nullptr);
}

TEST_F(OptionsTest, CredentialValues) {
    scan({"-p", "user:pa:ss", "-e", "sender"});
    EXPECT_STREQ(vk::options.pop_user, "user");
    EXPECT_STREQ(vk::options.pop_password, "pa:ss");
    EXPECT_STREQ(vk::options.esmtp_user, "sender");
    EXPECT_EQ(vk::options.esmtp_password, nullptr);

    vk::reset_options();
    scan({"-p", "user:", "-ep", "u:"});
    EXPECT_STREQ(vk::options.pop_password, "");
    EXPECT_STREQ(vk::options.esmtp_password, "");  // empty, not none
    EXPECT_EQ(vk::options.auth_choice, vk::AuthChoice::Plain);

    // The mechanism in force when the value is read decides, not a later -e.
    vk::reset_options();
    EXPECT_EQ(scan({"-e", "user", "-ec", "u2:pw"}), -1);
    EXPECT_STREQ(vk::options.esmtp_user, "u2");
    EXPECT_EQ(vk::options.auth_choice, vk::AuthChoice::CramMd5);
}

TEST_F(OptionsTest, CopiedAndOptionalTexts) {
    std::string seventy(70, 'd');
    scan({"-x", "abcdef", "-d", seventy, "-f", ":", "-l", ":log"});
    EXPECT_STREQ(vk::options.msg_ext, "abc");
    EXPECT_EQ(std::string(vk::options.domain), std::string(64, 'd'));
    EXPECT_EQ(vk::options.from_address, nullptr);
    EXPECT_EQ(vk::options.log_path, nullptr);

    vk::reset_options();
    scan({"-x", "eml", "-x", "t", "-f", "me@example.org", "-l", "log.txt", "-d", ""});
    EXPECT_STREQ(vk::options.msg_ext, "t");
    EXPECT_STREQ(vk::options.from_address, "me@example.org");
    EXPECT_STREQ(vk::options.log_path, "log.txt");
    EXPECT_STREQ(vk::options.domain, "");
}

TEST_F(OptionsTest, FlagWord) {
    scan({"-mu", "box", "-pa", "u:p", "-r", "h", "-ul", "-fs", "f", "-obd", "-qp", "q"});
    EXPECT_EQ(vk::options.flags,
              0x0001 | 0x0008 | 0x0010 | 0x0020 | 0x0300 | 0x1000 | 0x2000 | 0x4000);
    EXPECT_EQ(vk::queue_type(), vk::QueueType::PegasusQueue);

    // Each later option replaces what the earlier one set.
    scan({"-m", "dir/", "-p", "u:p", "-u", "-ob", "-od", "-f", "f", "-qe", "q"});
    EXPECT_FALSE(vk::opt(vk::flag_uupc_mailbox));
    EXPECT_FALSE(vk::opt(vk::flag_use_apop));
    EXPECT_FALSE(vk::opt(vk::flag_leave_on_server));
    EXPECT_FALSE(vk::opt(vk::flag_keep_bcc));
    EXPECT_TRUE(vk::opt(vk::flag_add_date));
    EXPECT_FALSE(vk::opt(vk::flag_save_x_sender));
    EXPECT_TRUE(vk::opt(vk::flag_receive_first));  // once on, stays on
    EXPECT_EQ(vk::queue_type(), vk::QueueType::FreeEmacsQueue);

    const std::pair<const char*, vk::QueueType> queues[] = {
        {"-q", vk::QueueType::Plain},
        {"-qu", vk::QueueType::Uupc},
        {"-qe", vk::QueueType::FreeEmacsQueue},
    };
    for (const auto& [option, type] : queues) {
        scan({option, "q"});
        EXPECT_EQ(vk::queue_type(), type) << option;
    }
    scan({"-o"});
    EXPECT_FALSE(vk::opt(vk::flag_add_date));
}

TEST_F(OptionsTest, PhaseOrder) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"-s", "smtp", "-r", "pop"}, false},
        {{"-r", "pop", "-s", "smtp"}, true},
        {{"-s", ":25", "-r", "pop"}, true},  // no SMTP server yet when -r is read
        {{"-s", "smtp"}, false},
        {{}, false},
    };
    for (const auto& [args, first] : cases) {
        vk::reset_options();
        scan(args);
        EXPECT_EQ(vk::opt(vk::flag_receive_first), first) << (args.empty() ? "" : args[0]);
    }
}

TEST_F(OptionsTest, ArgumentFileLineEnds) {
    // CR LF, a form feed, a tab and a Ctrl-Z after which nothing counts.
    std::string crlf =
        arg_file("crlf", "-r\r\npop.example\r\n-p\tuser:pw\f-m mail\\\r\n\x1a-v 0\r\n");
    EXPECT_EQ(scan({crlf}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop.example");
    EXPECT_STREQ(vk::options.pop_user, "user");
    EXPECT_STREQ(vk::options.pop_password, "pw");
    EXPECT_STREQ(vk::options.mail_path, "mail\\");
    EXPECT_EQ(vk::options.verbosity, 3);

    vk::reset_options();
    std::string lf = arg_file("lf", "  -r pop.example\n\n-p user:pw -m mail\\");
    EXPECT_EQ(scan({lf}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop.example");
    EXPECT_STREQ(vk::options.mail_path, "mail\\");
}

TEST_F(OptionsTest, PendingOptionCrossesFiles) {
    // Into the file, out of it onto the command line, and from file to file.
    std::string first = arg_file("first", "pop.example -p\n");
    std::string second = arg_file("second", "-s");
    std::string third = arg_file("third", "smtp.example\n");
    EXPECT_EQ(scan({"-r", first, "u:p", second, third}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop.example");
    EXPECT_STREQ(vk::options.pop_user, "u");
    EXPECT_STREQ(vk::options.smtp_host, "smtp.example");
    EXPECT_EQ(vk::scan_state.pending_option, 0);
}

TEST_F(OptionsTest, PlusTokenInFileIsValueOrInvalid) {
    std::string value = arg_file("value", "-m +mail");
    EXPECT_EQ(scan({value}), -1);
    EXPECT_STREQ(vk::options.mail_path, "+mail");

    vk::reset_options();
    std::string nested = arg_file("nested", "-v 1 " + arg_file("inner", "-v 2") + " -v 4");
    EXPECT_EQ(scan({"-ul", nested, "-v", "5"}), 2);
    EXPECT_EQ(vk::options.verbosity, 1);  // neither the rest of the file nor later arguments
}

TEST_F(OptionsTest, TwoFilesShareTheArea) {
    // 512 + 512 bytes of text fill the area exactly; the last token ends at its last byte.
    std::string a = "-r pop.example" + std::string(497, ' ') + "\n";
    std::string b = "-l" + std::string(503, ' ') + "log.txt";
    ASSERT_EQ(a.size() + b.size(), 1024u);
    EXPECT_EQ(scan({arg_file("a", a), arg_file("b", b), arg_file("empty", "")}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop.example");
    EXPECT_STREQ(vk::options.log_path, "log.txt");

    // The same when the first file ends inside its last token: only text counts.
    vk::reset_options();
    std::string c = "-r pop";
    std::string d = "-l" + std::string(1009, ' ') + "log.txt";
    ASSERT_EQ(c.size() + d.size(), 1024u);
    EXPECT_EQ(scan({arg_file("c", c), arg_file("d", d)}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop");
    EXPECT_STREQ(vk::options.log_path, "log.txt");
}

TEST_F(OptionsTest, FileTextWithoutLineEndDoesNotRunIntoTheNext) {
    EXPECT_EQ(scan({arg_file("a", "-r pop"), arg_file("b", "-s smtp")}), -1);
    EXPECT_STREQ(vk::options.pop_host, "pop");
    EXPECT_STREQ(vk::options.smtp_host, "smtp");
}

TEST_F(OptionsTest, CarriageReturnsDoNotCountAgainstTheArea) {
    std::string lines;
    for (int i = 0; i < 256; ++i)
        lines += "-ob\r\n";  // 1280 bytes, 1024 of text
    EXPECT_EQ(scan({arg_file("crs", lines)}), -1);
    EXPECT_TRUE(vk::opt(vk::flag_keep_bcc));
}

TEST_F(OptionsTest, FileThatDoesNotFitEndsTheRun) {
    std::string big = arg_file("big", "-ul" + std::string(1022, ' '));  // 1025 bytes
    EXPECT_EXIT(scan({big}), ::testing::ExitedWithCode(vk::exit_file), "");

    std::string half = arg_file("half", std::string(600, ' ') + "-v 1\n");
    std::string rest = arg_file("rest", std::string(420, ' ') + "-ul\n");
    EXPECT_EXIT(scan({half, rest}), ::testing::ExitedWithCode(vk::exit_file), "");

    // The message names the file and goes to a log named before it.
    std::string log = (dir / "log.txt").string();
    EXPECT_EXIT(scan({"-v", "0", "-l", log, half, rest, "-R"}),
                ::testing::ExitedWithCode(vk::exit_file), "");
    EXPECT_NE(read(log).find("Err=File: " + rest.substr(1) + "\r\n"), std::string::npos);
}

TEST_F(OptionsTest, MissingFileEndsTheRun) {
    std::string log = (dir / "log.txt").string();
    std::string missing = (dir / "missing").string();
    EXPECT_EXIT(scan({"-v", "0", "-l", log, "+" + missing}),
                ::testing::ExitedWithCode(vk::exit_file), "");
    EXPECT_NE(read(log).find(" Err=File: " + missing + "\r\n"), std::string::npos);
    EXPECT_EXIT(scan({"+" + dir.string()}), ::testing::ExitedWithCode(vk::exit_file), "");
}

TEST_F(OptionsTest, CompleteSettingsPass) {
    const std::vector<std::string> cases[] = {
        {},
        {"-r", "pop", "-m", "mail/", "-p", "u:p"},
        {"-s", "smtp", "-q", "queue/*.*"},
        {"-r", ":110", "-s", ":25"},  // both phases off
    };
    for (const auto& args : cases) {
        vk::reset_options();
        scan(args);
        vk::check_options(argc(), argv.data());  // returns, does not end the run
    }
}

TEST_F(OptionsTest, ArgumentErrorTexts) {
    std::string bad = arg_file("bad", "-v 1 -R");
    std::string ends = arg_file("ends", "-r");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-rhost"}, "-rhost"},
        {{"-v", "3", "-R", "-v"}, "3 -R"},
        {{"-r", "pop:995", "-Q"}, "pop -Q"},  // a split value shows the text before ':'
        // A refused -p or -e value may be a password: it is never shown.
        {{"-p", "MySecretPw"}, "-p ****"},
        {{"-ec", "user"}, "-ec ****"},
        {{"-p", "joe:pw", "-R"}, "joe -R"},
        {{"-p", "joe:pw", bad}, "joe " + bad},
        {{"-r", "pop:70000"}, "-r pop:70000"},
        {{"-ul", bad, "-v", "2"}, "-ul " + bad},
        {{bad}, bad},
        {{"-r"}, "-r"},
        {{"-r", "pop:995", "-x"}, "-x"},
        {{ends}, ends},
        {{"-r", "pop"}, "required"},
        {{"-r", "pop", "-m", "mail/"}, "required"},
        {{"-r", "pop", "-p", "u:p"}, "required"},
        {{"-s", "smtp"}, "required"},
    };
    std::string log = (dir / "log.txt").string();
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(text);
        fs::remove(log);
        vk::reset_options();
        scan(args);
        vk::options.log_path = log.c_str();
        vk::options.verbosity = 0;
        vk::start_time = vk::clock_now();
        EXPECT_EXIT(vk::check_options(argc(), argv.data()),
                    ::testing::ExitedWithCode(vk::exit_arguments), "");
        EXPECT_EQ(read(log).substr(3), " Err=Argument: " + text + "\r\n");
    }
}

}  // namespace
