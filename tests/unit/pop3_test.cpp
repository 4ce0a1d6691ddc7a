/*
 * Runs two parsers of POP3 reply lines against tables of literal lines: one finds the time stamp
 * in a greeting, the other reads a number by its position in the reply. The text is handed over
 * directly, so no connection is needed. Each row stands alone, and its trace names the line that
 * failed.
 */
#include "pop3/pop3_phase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct StampCase {
    const char* greeting;
    const char* stamp;  // nullptr: none
};

TEST(Pop3, ApopTimeStampRunsFromFirstLtToLastGt) {
    const StampCase cases[] = {
        {"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>",
         "<1896.697170952@dbc.mtview.ca.us>"},
        {"+OK <a> middle <b> end", "<a> middle <b>"},
        {"+OK <a@b> trailing <", "<a@b>"},  // a '<' after the last '>' does not count
        {"+OK x> <y>", "<y>"},
        {"+OK <>", "<>"},
        {"+OK no stamp here", nullptr},
        {"+OK only <open", nullptr},
        {"+OK only close>", nullptr},
        {"+OK >reversed<", nullptr},
        {"", nullptr},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.greeting);
        // The search gets a writable copy instead of the row's literal. The string it returns ends
        // at the last '>' although the greeting may go on: "+OK <a> middle <b> end" has to give
        // "<a> middle <b>", without " end".
        char line[1024];
        std::strcpy(line, c.greeting);
        const char* stamp = vk::find_apop_time_stamp(line);
        if (c.stamp == nullptr) {
            EXPECT_EQ(stamp, nullptr);
        } else {
            ASSERT_NE(stamp, nullptr);
            EXPECT_STREQ(stamp, c.stamp);
        }
    }
}

struct NumberCase {
    const char* line;
    // Which blank to read after, counted from 1: in "+OK 3 980" a count of 1 gives 3 and a count
    // of 2 gives 980.
    int count;
    int64_t value;
};

TEST(Pop3, ReplyNumbersAfterTheirBlank) {
    const NumberCase cases[] = {
        {"+OK 3 980", 1, 3},
        {"+OK 3 980", 2, 980},
        {"+OK 70000 5000000000", 1, 70000},
        {"+OK 70000 5000000000", 2, 5000000000},
        {"+OK 2 320 octets", 2, 320},
        {"+OK  7 1", 1, 7},  // leading blanks skipped
        {"+OK +4 1", 1, 4},
        {"+OK -4 1", 1, -4},
        {"+OK x 1", 1, 0},       // no digits
        {"+OK 12abc 1", 1, 12},  // stops at a non-digit
        {"+OK 5", 2, 0},         // fewer blanks than asked for
        {"+OK", 1, 0},
        {"+OK 99999999999999999999999 1", 1, INT64_MAX},  // saturates, never wraps
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " #" + std::to_string(c.count));
        EXPECT_EQ(vk::reply_number(c.line, c.count), c.value);
    }
}

}  // namespace
