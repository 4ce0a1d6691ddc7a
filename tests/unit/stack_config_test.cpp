// The stack's settings file, read through stack_start as the program starts the stack.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "link/stack.h"
#include "platform/stack_internal.h"

namespace vk {
namespace {

class StackConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/voskel-cfg-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
    }
    void TearDown() override {
        std::remove(path.c_str());
        unsetenv("VOSKEL_TCP_CFG");
        stack_config_load(nullptr);
    }
    // Writes text as the file, starts the stack on it; the notice is kept in notice.
    int start_with(const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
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
            char system_name[256] = {};
            gethostname(system_name, sizeof system_name - 1);
            EXPECT_STREQ(name, system_name);
        }
    }
}

TEST_F(StackConfigTest, InvalidLinesStopTheStartNamingFileAndLine) {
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

TEST_F(StackConfigTest, UnreadableFileIsCodeTwo) {
    std::remove(path.c_str());
    setenv("VOSKEL_TCP_CFG", path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stack_start(), 2);
    notice = testing::internal::GetCapturedStderr();
    EXPECT_NE(notice.find(path), std::string::npos) << notice;
}

TEST_F(StackConfigTest, HostNameThatDoesNotFitIsEmpty) {
    const std::string name64(64, 'h');
    ASSERT_EQ(start_with("HOSTNAME = " + name64 + "\n"), 0);
    char buffer[64] = "garbage";
    stack_host_name(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(start_with("HOSTNAME = " + name64.substr(1) + "\n"), 0);
    stack_host_name(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), name64.substr(1));
}

}  // namespace
}  // namespace vk
