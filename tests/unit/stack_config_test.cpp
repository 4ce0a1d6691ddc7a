// The stack's settings file, read through stack_start as the program starts the stack.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/stack.h"
#include "platform/stack_internal.h"

namespace vk {
namespace {

// Each test gets a settings file of its own, named to the stack through VOSKEL_TCP_CFG. start_with
// can be called many times in a test: it rewrites the file and starts the stack anew. The tests
// expect three codes: 0 for a start, 2 for settings that are refused or cannot be read, and 4 for
// a CA file that cannot be loaded.
class StackConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/voskel-cfg-XXXXXX";
        // mkstemp creates the file readable and writable by its owner alone. The tests that name a
        // command through start_with rely on that mode, since a file others can write would be
        // refused.
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
    }
    void TearDown() override {
        std::remove(path.c_str());
        unsetenv("VOSKEL_TCP_CFG");
        // The settings are globals and outlive the test, so they are loaded once more without a
        // file after the variable is gone.
        stack_config_load(nullptr);
    }
    // Writes text as the file, starts the stack on it; the notice is kept in notice.
    int start_with(const std::string& text) {
        // Opening with "wb" empties the existing file but leaves its mode and owner as they are,
        // and it keeps "\r\n" unchanged. The file is closed before the start, since the text could
        // otherwise still sit in the stream's buffer.
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
        // Only the start itself is captured. The capture has to be ended before returning, as the
        // next call begins another one.
        testing::internal::CaptureStderr();
        int code = stack_start();
        notice = testing::internal::GetCapturedStderr();
        return code;
    }
    std::string path;
    std::string notice;
};

TEST_F(StackConfigTest, ValidFilesSetTheirValues) {
    struct Case {
        const char* text;
        int socket_delay, inactive;
        const char* host;  // nullptr: the system's name stays
    };
    // Every start begins from the defaults, 30 and 120, and not from the row before: after the row
    // that sets both to 0, the next one names only InActive and expects a delay of 30 again. Names
    // are matched in any case, and the later of two lines for the same setting wins.
    const Case cases[] = {
        {"", 30, 120, nullptr},
        {"SOCKDELAY = 5\n", 5, 120, nullptr},
        {"sockdelay=0\ninactive = 0\n", 0, 0, nullptr},
        {"# comment line\n\n   \n; other comment\nInActive = 7 # trailing\n", 30, 7, nullptr},
        {"HOSTNAME = pc.example.org\r\nSOCKDELAY = 12\r\n", 12, 120, "pc.example.org"},
        {"SOCKDELAY = 1\nSOCKDELAY = 2\n", 2, 120, nullptr},
        {"HOSTNAME = a.example ; comment\n", 30, 120, "a.example"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(start_with(t.text), 0);
        EXPECT_EQ(notice, "");
        EXPECT_EQ(stack_socket_delay(), t.socket_delay);
        EXPECT_EQ(stack_config.inactive, t.inactive);
        char name[64];
        stack_host_name(name, sizeof name);
        if (t.host != nullptr) {
            EXPECT_STREQ(name, t.host);
        } else {
            // gethostname need not end a name that it had to cut. The zeroed array and the size
            // less one make sure that a terminator is there.
            char system_name[256] = {};
            gethostname(system_name, sizeof system_name - 1);
            EXPECT_STREQ(name, system_name);
        }
    }
}

TEST_F(StackConfigTest, InvalidLinesStopTheStartNamingFileAndLine) {
    // Kept in a variable because the table holds only a pointer into it, which has to stay valid
    // while the rows run.
    const std::string long_line = std::string(2000, 'x') + "\n";
    struct Case {
        const char* text;
        const char* where;   // expected in the notice after the file name
        const char* reason;  // expected somewhere in the notice
    };
    const Case cases[] = {
        {"SOCKDELAY = 5\nSOCKDELAI = 5\n", "line 2", "SOCKDELAI"},
        {"# ok\nSOCKDELAY = five\n", "line 2", "SOCKDELAY"},
        {"SOCKDELAY = -1\n", "line 1", "SOCKDELAY"},
        {"SOCKDELAY =\n", "line 1", "SOCKDELAY"},
        {"INACTIVE = 99999999999\n", "line 1", "INACTIVE"},
        {"\n\nHOSTNAME pc\n", "line 3", "NAME = value"},
        {long_line.c_str(), "line 1", "too long"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(start_with(t.text), 2);
        EXPECT_NE(notice.find(path + " " + t.where), std::string::npos) << notice;
        EXPECT_NE(notice.find(t.reason), std::string::npos) << notice;
    }
}

TEST_F(StackConfigTest, PipeliningSetting) {
    struct Case {
        const char* text;
        Pipelining value;
    };
    // Default is a value of its own, so a file that says nothing can be told from one that says on
    // or off. As with the numbers, the last line wins.
    const Case cases[] = {
        {"", Pipelining::Default},
        {"PIPELINING = on\n", Pipelining::On},
        {"pipelining = OFF\n", Pipelining::Off},
        {"PIPELINING = on\nPIPELINING = off\n", Pipelining::Off},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(start_with(t.text), 0);
        EXPECT_EQ(stack_pipelining(), t.value);
    }
    // The good first line shows that the notice names the line at fault and not simply the first.
    EXPECT_EQ(start_with("SOCKDELAY = 3\nPIPELINING = sometimes\n"), 2);
    EXPECT_NE(notice.find(path + " line 2"), std::string::npos) << notice;
    EXPECT_NE(notice.find("PIPELINING"), std::string::npos) << notice;
}

TEST_F(StackConfigTest, MaxMessageSizeSetting) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // The last row is 2^62, the largest value accepted here; one more, 4611686018427387905, is
    // among the refused texts below. Without a setting the size is 0, the same as when 0 is
    // written.
    const Case cases[] = {
        {"", 0},
        {"MAX_MESSAGE_SIZE = 10485760\n", 10485760},
        {"max_message_size = 0\n", 0},
        {"MAX_MESSAGE_SIZE = 4611686018427387904\n", int64_t{1} << 62},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(start_with(t.text), 0);
        EXPECT_EQ(stack_max_message_size(), t.value);
    }
    // Digits only: a unit as in "10M" is refused, not read as 10.
    for (const char* bad : {"MAX_MESSAGE_SIZE = 10M\n", "MAX_MESSAGE_SIZE = -1\n",
                            "MAX_MESSAGE_SIZE =\n", "MAX_MESSAGE_SIZE = 4611686018427387905\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(start_with(bad), 2);
        EXPECT_NE(notice.find("MAX_MESSAGE_SIZE"), std::string::npos) << notice;
    }
}

TEST_F(StackConfigTest, UidlSetting) {
    struct Case {
        const char* text;
        UidlUse value;
    };
    const Case cases[] = {
        {"", UidlUse::Default},
        {"UIDL = on\n", UidlUse::On},
        {"uidl = Off\n", UidlUse::Off},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(start_with(t.text), 0);
        EXPECT_EQ(stack_uidl(), t.value);
    }
    // Only the words for on and off are values; Default is reached by leaving the line out.
    EXPECT_EQ(start_with("UIDL = always\n"), 2);
    EXPECT_NE(notice.find("UIDL"), std::string::npos) << notice;
}

TEST_F(StackConfigTest, DeliveryCommandOnlyFromAFileOthersCannotWrite) {
    // Without the line there is no command at all: the getter gives nullptr, not an empty string.
    // An empty value in the file is refused further down.
    ASSERT_EQ(start_with(""), 0);
    EXPECT_EQ(stack_delivery_command(), nullptr);
    ASSERT_EQ(start_with("DELIVERY_COMMAND = /usr/bin/procmail -d joe\n"), 0);
    EXPECT_STREQ(stack_delivery_command(), "/usr/bin/procmail -d joe");
    // The shell's '#' and ';' are the command's, as for the password commands.
    ASSERT_EQ(start_with("DELIVERY_COMMAND = cat > \"$HOME/in#1\"; true # a note\n"), 0);
    EXPECT_STREQ(stack_delivery_command(), "cat > \"$HOME/in#1\"; true # a note");
    EXPECT_EQ(start_with("DELIVERY_COMMAND =\n"), 2);
    EXPECT_NE(notice.find("DELIVERY_COMMAND"), std::string::npos) << notice;
    // Another user who may write the file could run any command as this one.
    for (mode_t mode : {0664, 0646}) {
        // 0664 adds write access for the group and 0646 for all others, so each of the two is
        // tried without the other. The trace prints the modes in decimal, as 436 and 422.
        SCOPED_TRACE(mode);
        chmod(path.c_str(), mode);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("SOCKDELAY = 5\nDELIVERY_COMMAND = /bin/true\n", f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(stack_start(), 2);
        notice = testing::internal::GetCapturedStderr();
        EXPECT_NE(notice.find(path + ": names a delivery command but can be written by others"),
                  std::string::npos)
            << notice;
    }
    // With the mode back at the owner's alone the same command is accepted, so it was the mode
    // that stopped the starts above and not the text.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(start_with("DELIVERY_COMMAND = /bin/true\n"), 0);
}

std::vector<int> ports(const uint16_t* list, int count) {
    // Pointers do not convert to int, so the braces choose the constructor from a range and not a
    // list of two numbers. A count of 0 gives an empty vector. The ports are widened to int to
    // compare with the rows.
    return {list, list + count};
}

TEST_F(StackConfigTest, TlsSettings) {
    using V = std::vector<int>;
    struct Case {
        const char* text;
        V implicit, starttls;
        bool verify;
    };
    // An empty TLS_IMPLICIT is a valid setting that clears the list, whereas leaving the line out
    // keeps 995 and 465. Ports may be parted by commas, blanks or both, and they keep the order of
    // the file.
    const Case cases[] = {
        {"", {995, 465}, {}, true},
        {"TLS_IMPLICIT = 2995\n", {2995}, {}, true},
        {"TLS_IMPLICIT =\n", {}, {}, true},
        {"tls_starttls = 110, 25 587\n", {995, 465}, {110, 25, 587}, true},
        // Named for an upgrade, a port leaves the default implicit list.
        {"TLS_STARTTLS = 995\n", {465}, {995}, true},
        {"TLS_VERIFY = Off\n", {995, 465}, {}, false},
        {"TLS_VERIFY = no\nTLS_VERIFY = on\n", {995, 465}, {}, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(start_with(t.text), 0) << notice;
        EXPECT_EQ(ports(stack_config.tls_implicit, stack_config.tls_implicit_count), t.implicit);
        EXPECT_EQ(ports(stack_config.tls_starttls, stack_config.tls_starttls_count), t.starttls);
        EXPECT_EQ(stack_config.tls_verify, t.verify);
        EXPECT_FALSE(stack_config.tls_fingerprint_set);
    }

    const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    std::string colons;
    // Puts a ':' before every pair of digits but the first, so the text begins "00:11:22". The 64
    // digits stand for 32 bytes in either form.
    for (size_t i = 0; i < hex.size(); i += 2)
        colons += (i ? ":" : "") + hex.substr(i, 2);
    for (const std::string& written : {hex, colons}) {
        ASSERT_EQ(start_with("TLS_FINGERPRINT = " + written + "\n"), 0) << notice;
        ASSERT_TRUE(stack_config.tls_fingerprint_set);
        EXPECT_EQ(stack_config.tls_fingerprint[0], 0x00);
        // Byte 10 comes from the half written in capitals and byte 31, the last, from the half in
        // small letters, so both cases of the digits are covered.
        EXPECT_EQ(stack_config.tls_fingerprint[10], 0xAA);
        EXPECT_EQ(stack_config.tls_fingerprint[31], 0xFF);
    }

    // Each of these ports is in range and none is named twice, so their number is what has to be
    // refused.
    const std::string seventeen = "TLS_STARTTLS = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
    // The three fingerprints miss the 64 digits in different ways: 62 digits, 66 digits, and 64
    // characters that end in "zz". In the last row 993 is named in both lists, which is an error
    // reported at the later line. That differs from the default ports, which give way to
    // TLS_STARTTLS without a word.
    const struct {
        std::string text;
        const char* where;
        const char* reason;
    } invalid[] = {
        {"TLS_IMPLICIT = 0\n", "line 1", "TLS_IMPLICIT"},
        {"TLS_IMPLICIT = 70000\n", "line 1", "TLS_IMPLICIT"},
        {"TLS_IMPLICIT = 995x\n", "line 1", "TLS_IMPLICIT"},
        {seventeen, "line 1", "TLS_STARTTLS"},
        {"TLS_VERIFY = maybe\n", "line 1", "TLS_VERIFY"},
        {"TLS_FINGERPRINT = " + hex.substr(2) + "\n", "line 1", "TLS_FINGERPRINT"},
        {"TLS_FINGERPRINT = " + hex + "00\n", "line 1", "TLS_FINGERPRINT"},
        {"TLS_FINGERPRINT = " + hex.substr(2) + "zz\n", "line 1", "TLS_FINGERPRINT"},
        {"TLS_CA_FILE =\n", "line 1", "TLS_CA_FILE"},
        {"TLS_IMPLICIT = 993\n# both\nTLS_STARTTLS = 25, 993\n", "line 3", "993"},
    };
    for (const auto& t : invalid) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(start_with(t.text), 2);
        EXPECT_NE(notice.find(path + " " + t.where), std::string::npos) << notice;
        EXPECT_NE(notice.find(t.reason), std::string::npos) << notice;
    }
}

TEST_F(StackConfigTest, OAuth2Setting) {
    const struct {
        const char* text;
        vk::OAuth2Mechanism mechanism;
    } cases[] = {
        {"", vk::OAuth2Mechanism::Off},
        {"AUTH_OAUTH2 = off\n", vk::OAuth2Mechanism::Off},
        {"auth_oauth2 = XOAUTH2\n", vk::OAuth2Mechanism::XOAuth2},
        {"AUTH_OAUTH2 = oauthbearer # RFC 7628\n", vk::OAuth2Mechanism::OAuthBearer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(start_with(c.text), 0) << notice;
        EXPECT_EQ(vk::stack_oauth2_mechanism(), c.mechanism);
    }
    // The value has to name a mechanism, so even "on" is refused: it would not say which of the
    // two to use.
    for (const char* text : {"AUTH_OAUTH2 = bearer\n", "AUTH_OAUTH2 =\n", "AUTH_OAUTH2 = on\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(start_with(text), 2);
        EXPECT_NE(notice.find(path + " line 1"), std::string::npos) << notice;
        EXPECT_NE(notice.find("AUTH_OAUTH2"), std::string::npos) << notice;
    }
}

// The two switches that keep secrets off the wire: on and off respectively by default.
TEST_F(StackConfigTest, TlsWhenOfferedAndClearTextLogin) {
    // The two are set independently of each other, and "yes" and "no" serve as well as "on" and
    // "off".
    const struct {
        const char* text;
        bool when_offered;
        bool clear_text;
    } cases[] = {
        {"", true, false},
        {"TLS_WHEN_OFFERED = off\n", false, false},
        {"clear_text_login = ON\n", true, true},
        {"TLS_WHEN_OFFERED = no\nCLEAR_TEXT_LOGIN = yes\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(start_with(c.text), 0) << notice;
        EXPECT_EQ(vk::stack_config.tls_when_offered, c.when_offered);
        EXPECT_EQ(vk::stack_clear_text_login(), c.clear_text);
    }
    for (const char* text : {"TLS_WHEN_OFFERED = always\n", "CLEAR_TEXT_LOGIN =\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(start_with(text), 2);
        EXPECT_NE(notice.find(path + " line 1"), std::string::npos) << notice;
    }
}

// A command runs to the end of its line: '#' and ';' are the shell's there.
TEST_F(StackConfigTest, PasswordCommands) {
    // Blanks around a command are dropped, while those inside it stay. The doubled backslash is
    // C++ spelling: the file holds \n as two characters, and the command keeps them. On the
    // SOCKDELAY line '#' still begins a comment.
    ASSERT_EQ(start_with("POP3_PASSWORD_COMMAND = pass show mail/joe # not a comment; x\n"
                         "smtp_password_command=  printf '%s\\n' \"$TOKEN\"  \n"
                         "SOCKDELAY = 4 # a comment\n"),
              0)
        << notice;
    EXPECT_STREQ(stack_password_command(SecretFor::Pop3), "pass show mail/joe # not a comment; x");
    EXPECT_STREQ(stack_password_command(SecretFor::Smtp), "printf '%s\\n' \"$TOKEN\"");
    EXPECT_EQ(stack_socket_delay(), 4);
    // A start on a file without the commands has to forget those of the start before, or an old
    // command could be run for a password.
    ASSERT_EQ(start_with("SOCKDELAY = 4\n"), 0);
    EXPECT_EQ(stack_password_command(SecretFor::Pop3), nullptr);
    EXPECT_EQ(stack_password_command(SecretFor::Smtp), nullptr);
    EXPECT_EQ(start_with("POP3_PASSWORD_COMMAND =   \n"), 2);
    EXPECT_NE(notice.find("line 1: no command for POP3_PASSWORD_COMMAND"), std::string::npos)
        << notice;
}

// Like ssh with its configuration: a file that names a command and that others can
// write is refused, whatever the command; without a command its mode does not matter.
TEST_F(StackConfigTest, FileNamingACommandMustBeTheOwnersAlone) {
    // Only write access for the group (0620) or for others (0602) leads to refusal; being readable
    // by all, as with 0644, does not. The last row may be written by anyone but names no command.
    // All modes leave the owner able to write, so the next row can fill the same file.
    const struct {
        const char* text;
        mode_t mode;
        int code;
    } cases[] = {
        {"POP3_PASSWORD_COMMAND = true\n", 0600, 0},
        {"SMTP_PASSWORD_COMMAND = true\n", 0644, 0},
        {"POP3_PASSWORD_COMMAND = true\n", 0620, 2},
        {"SMTP_PASSWORD_COMMAND = true\n", 0602, 2},
        {"SOCKDELAY = 3\n", 0666, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE(c.mode);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs(c.text, f);
        std::fclose(f);
        // With a wrong mode the row would prove nothing, so the test stops here if it cannot be
        // set.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(stack_start(), c.code);
        notice = testing::internal::GetCapturedStderr();
        if (c.code != 0) {
            EXPECT_NE(notice.find(path + ": names a password command but can be written by "
                                         "others (mode 0"),
                      std::string::npos)
                << notice;
        }
    }
}

// A file of another user (not root) that names a command is refused too.
TEST_F(StackConfigTest, FileNamingACommandMustBeOurs) {
    // Without root the chown below would fail, so the test is reported as skipped, not as failed.
    if (getuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("POP3_PASSWORD_COMMAND = true\n", f);
    std::fclose(f);
    // The mode is still the one mkstemp gave, which is accepted elsewhere, so the owner is the
    // only ground for refusing the file.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stack_start(), 2);
    notice = testing::internal::GetCapturedStderr();
    EXPECT_NE(notice.find("names a password command but belongs to uid 65534"), std::string::npos)
        << notice;
}

// The argument check reads the file ahead of the start: quietly, also when it is bad.
TEST_F(StackConfigTest, PreviewSaysNothing) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("POP3_PASSWORD_COMMAND = true\nNO_SUCH_SETTING = 1\n", f);
    std::fclose(f);
    setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
    testing::internal::CaptureStderr();
    stack_config_preview();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(stack_password_command(SecretFor::Pop3), "true");
}

// Any CA certificate will do: the file is only loaded, never used for a connection here.
const char* const ca_pem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlDCCATmgAwIBAgIUAU7RjDg7wba+6RdZrJkhvOCd048wCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTVk9TS0VMIHVuaXQgdGVzdCBDQTAgFw0yNjEyMjIwMTM0Mzha\n"
    "GA8yMTI2MTEyODAxMzQzOFowHjEcMBoGA1UEAwwTVk9TS0VMIHVuaXQgdGVzdCBD\n"
    "QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABId8P9XXIFA9rI9oCUDpZthwcnqS\n"
    "VXJA2W/YdeJZvuQM4hcAuId8rJkjLKXF1uPi1PrLOHUMHcwIVARnBnV4jiSjUzBR\n"
    "MB0GA1UdDgQWBBQ6pLqLQJ1KtFK3BMzNUbPagHrHwzAfBgNVHSMEGDAWgBQ6pLqL\n"
    "QJ1KtFK3BMzNUbPagHrHwzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kA\n"
    "MEYCIQCv4ZrSdhaQ7dzQ4vQKIyQkXHfxMn88Nb1VMp/+LSBQuAIhALwoGj4+vWds\n"
    "GiCBsbkbZY5YsCT5UXLUCF1oQlkA3cX9\n"
    "-----END CERTIFICATE-----\n";

TEST_F(StackConfigTest, CaFileThatCannotBeLoadedIsCodeFour) {
    // The settings line itself is well formed and only the file it names is at fault, hence 4 and
    // not 2.
    EXPECT_EQ(start_with("TLS_CA_FILE = " + path + ".missing\n"), 4);
    EXPECT_NE(notice.find(path + ".missing"), std::string::npos) << notice;
    // Derived from the settings file's unique name, so it does not clash with another run.
    // TearDown removes only path, so the test has to remove this file itself.
    const std::string ca = path + ".ca";
    FILE* f = std::fopen(ca.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(ca_pem, f);
    std::fclose(f);
    EXPECT_EQ(start_with("TLS_CA_FILE = " + ca + "\n"), 0) << notice;
    // Readable, but no certificate in it (it is the settings file itself).
    EXPECT_EQ(start_with("TLS_CA_FILE = " + path + "\n"), 4);
    EXPECT_NE(notice.find("TLS_CA_FILE " + path), std::string::npos) << notice;
    // Unchecked certificates need no CA file, but a wrong one is still a wrong setting.
    EXPECT_EQ(start_with("TLS_VERIFY = off\nTLS_CA_FILE = " + path + ".missing\n"), 4);
    std::remove(ca.c_str());
}

TEST_F(StackConfigTest, RelativeCaFileIsTakenFromBesideTheFile) {
    // path is /tmp/voskel-cfg-XXXXXX: a relative name lies in /tmp, an absolute one stays.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    // For example "voskel-cfg-" with its six characters and ".ca", with no directory in front; dir
    // is "/tmp/" with its slash.
    const std::string name = path.substr(dir.size()) + ".ca";
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(ca_pem, f);
    std::fclose(f);
    EXPECT_EQ(start_with("TLS_CA_FILE = " + name + "\n"), 0) << notice;
    EXPECT_EQ(std::string(stack_config.tls_ca_file), dir + name);
    // A name with a slash inside is still relative. The file need not exist: the full path in the
    // notice shows where it was looked for.
    EXPECT_EQ(start_with("TLS_CA_FILE = sub/" + name + ".missing\n"), 4);
    EXPECT_NE(notice.find(dir + "sub/" + name + ".missing"), std::string::npos) << notice;
    // An absolute name must not get the directory put in front a second time, which would give
    // "/tmp//tmp/...".
    EXPECT_EQ(start_with("TLS_CA_FILE = " + dir + name + "\n"), 0) << notice;
    EXPECT_EQ(std::string(stack_config.tls_ca_file), dir + name);
    std::remove((dir + name).c_str());
}

TEST_F(StackConfigTest, UnreadableFileIsCodeTwo) {
    // The variable goes on naming the file. A settings file that is named but gone is an error and
    // does not mean the defaults.
    std::remove(path.c_str());
    setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stack_start(), 2);
    notice = testing::internal::GetCapturedStderr();
    EXPECT_NE(notice.find(path), std::string::npos) << notice;
}

TEST_F(StackConfigTest, HostNameThatDoesNotFitIsEmpty) {
    // With its terminator this name needs 65 bytes, one more than the buffer below. The setting is
    // still accepted; only the reader with too little room gets an empty name, not one cut short
    // that would name another host.
    const std::string name64(64, 'h');
    ASSERT_EQ(start_with("HOSTNAME = " + name64 + "\n"), 0);
    // Filled beforehand, so an empty result shows that the call wrote the terminator itself.
    char buffer[64] = "garbage";
    stack_host_name(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    // 63 characters and the terminator fill the 64 bytes exactly, the longest name that still
    // fits.
    ASSERT_EQ(start_with("HOSTNAME = " + name64.substr(1) + "\n"), 0);
    stack_host_name(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), name64.substr(1));
}

}  // namespace
}  // namespace vk
