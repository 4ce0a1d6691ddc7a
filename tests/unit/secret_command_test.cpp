// The password command: what it prints, how it ends, and that nothing of a secret stays
// behind when it fails.
#include "platform/secret_command.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace vk {
namespace {

constexpr int room = 64;

TEST(SecretCommand, OutcomesOfTheCommand) {
    const struct {
        const char* command;
        SecretOutcome outcome;
        const char* secret;  // what is taken
        int exit_status;
        int signal;
        const char* error_line;  // the first line of its standard error
    } cases[] = {
        {"printf 'tok3n\\n'", SecretOutcome::Taken, "tok3n", 0, 0, ""},
        {"printf 'tok3n'", SecretOutcome::Taken, "tok3n", 0, 0, ""},  // no line end
        {"printf 'a b#c;d\\r\\nsecond line\\n'", SecretOutcome::Taken, "a b#c;d", 0, 0, ""},
        {"echo warming up >&2; echo pw", SecretOutcome::Taken, "pw", 0, 0, "warming up"},
        {"read x; echo \"[$x]\"", SecretOutcome::Taken, "[]", 0, 0, ""},  // stdin is empty
        {"echo pw; echo 'gpg: decryption failed' >&2; echo more >&2; exit 2", SecretOutcome::Failed,
         "", 2, 0, "gpg: decryption failed"},
        {"echo pw; kill -TERM $$", SecretOutcome::Failed, "", -1, 15, ""},
        {":", SecretOutcome::Silent, "", 0, 0, ""},
        {"echo; echo pw", SecretOutcome::Silent, "", 0, 0, ""},
        {"head -c 200 /dev/zero | tr '\\000' x", SecretOutcome::TooLong, "", 0, 0, ""},
        {"exec 1>&-; echo 'no output' >&2", SecretOutcome::Silent, "", 0, 0, "no output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        char secret[room];
        std::memset(secret, '?', sizeof secret);
        SecretCommandResult r = run_secret_command(c.command, secret, room, 10);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_STREQ(secret, c.secret);
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_STREQ(r.error_line, c.error_line);
        if (c.outcome != SecretOutcome::Taken) {
            // A failed command's output is not half kept.
            EXPECT_EQ(std::string(secret, sizeof secret), std::string(sizeof secret, '\0'));
        }
    }
}

TEST(SecretCommand, ALineOfTheWholeRoomIsTaken) {
    char secret[room];
    std::string command = "printf '" + std::string(room - 1, 'k') + "\\n'";
    EXPECT_EQ(run_secret_command(command.c_str(), secret, room, 10).outcome, SecretOutcome::Taken);
    EXPECT_EQ(std::strlen(secret), static_cast<size_t>(room - 1));
    command = "printf '" + std::string(room, 'k') + "\\n'";
    EXPECT_EQ(run_secret_command(command.c_str(), secret, room, 10).outcome,
              SecretOutcome::TooLong);
}

// A command that hangs is killed with what it started, within the delay.
TEST(SecretCommand, HangingCommandTimesOut) {
    char secret[room];
    SecretCommandResult r = run_secret_command("echo pw; sleep 30", secret, room, 1);
    EXPECT_EQ(r.outcome, SecretOutcome::TimedOut);
    EXPECT_STREQ(secret, "");
    // The pipe's writer is gone too: a second run is not slowed by the first one's sleep.
    r = run_secret_command("sleep 30 & echo pw", secret, room, 1);
    EXPECT_EQ(r.outcome, SecretOutcome::TimedOut);
}

}  // namespace
}  // namespace vk
