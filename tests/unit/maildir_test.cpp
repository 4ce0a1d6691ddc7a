// Maildir names: the unique name's form, the host part, and which leftovers are ours.
#include "pop3/maildir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/host.h"
#include "platform/stack_internal.h"
#include "session/session.h"

namespace {

// Starts from what stack_config_load gives for null, puts name over the host name and only then
// runs maildir_start, so that the start finds the new name in place. Callers load the settings
// again at their end to keep the name out of later tests.
void use_host(const char* name) {
    vk::stack_config_load(nullptr);
    std::snprintf(vk::stack_config.host_name, sizeof vk::stack_config.host_name, "%s", name);
    vk::stack_config.host_name_set = true;
    vk::maildir_start();
}

TEST(Maildir, NamesCarryTimeProcessCounterAndHost) {
    use_host("box/a:b.example");
    vk::start_time = 1700000000;
    char out[vk::max_path];
    // The 13 covers "mail/Maildir/" and leaves out xyz, so the prefix goes by its length, not by
    // its NUL. False gives tmp/, true gives new/.
    vk::maildir_name(out, sizeof out, "mail/Maildir/xyz", 13, false, 7);
    // The process id changes from run to run, so it is asked for here. In the host part '/' turns
    // into its octal code 057 and ':' into 072, each behind a backslash.
    std::string want = "mail/Maildir/tmp/1700000000.P" + std::to_string(vk::process_id()) +
                       "Q7_voskel.box\\057a\\072b.example";
    EXPECT_EQ(out, want);
    vk::maildir_name(out, sizeof out, "", 0, true, 8);
    EXPECT_EQ(std::strncmp(out, "new/1700000000.P", 16), 0) << out;
    EXPECT_LE(static_cast<int>(std::strlen(out)), vk::maildir_longest_name());
    vk::stack_config_load(nullptr);
}

TEST(Maildir, OnlyOurOwnNamesOfThisHostAreLeftovers) {
    use_host("box.example");
    struct Case {
        const char* name;
        bool own;
    };
    // The .org name and the one with flags both begin with a complete own name, so a check of the
    // beginning alone would fail here.
    const Case cases[] = {
        {"1700000000.P123Q4_voskel.box.example", true},
        {"1.P1Q1_voskel.box.example", true},
        {"1700000000.P123Q4_voskel.other.example", false},    // another host's
        {"1700000000.P123Q4_voskel.box.example.org", false},  // another host's
        {"1700000000.M123456P789.box.example", false},        // dovecot's form
        {"1700000000.123_4.box.example", false},              // procmail's form
        {"1700000000.P123Q_voskel.box.example", false},       // no counter
        {"x1700000000.P123Q4_voskel.box.example", false},
        {"1700000000.P123Q4_voskel.box.example:2,S", false},  // a reader's flags
        {"1700000000.P12a3Q4_voskel.box.example", false},
        {".voskel-00000000.tmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk::is_own_maildir_name(c.name), c.own) << c.name;
    vk::stack_config_load(nullptr);
}

}  // namespace
