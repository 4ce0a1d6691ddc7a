// The wire form of a message text: header rewriting, dot-stuffing, line pieces.
#include "smtp/transmit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session/options.h"
#include "session/session.h"
#include "smtp/smtp_phase.h"

namespace {

namespace fs = std::filesystem;

// The run's date stamp at start_time 0 in UTC.
const std::string stamp = "Thu, 1 Jan 1970 00:00:00";

// Flags and from_address come last and have defaults, so a row may stop after expected and then
// runs with no flags set and no replacement From address.
struct Case {
    const char* what;
    // Held as std::string and not as a C string because some rows contain NUL bytes; those rows
    // pass an explicit length, since construction from a bare literal would stop at the first NUL.
    std::string text;      // the queue file from the text on
    std::string expected;  // what reaches the server, up to the final "." line
    uint16_t flags = 0;
    // Null leaves the From fields alone; otherwise this is the address that goes out in them.
    const char* from_address = nullptr;
};

// Options and start time are globals of the program, so the fixture sets them to known values
// before each test and puts them back afterwards. Each test gets its own instance and file name,
// while all rows of one table share both.
class TextOutputTest : public ::testing::Test {
   protected:
    void SetUp() override {
        vk::reset_options();
        // tzset makes the C library take up the changed TZ; the expected Date fields end in +0000
        // and depend on it.
        setenv("TZ", "UTC", 1);
        tzset();
        saved_start_time = vk::start_time;
        vk::start_time = 0;
        // The random suffix keeps test processes that run at the same time from writing over each
        // other's file.
        file_path = (fs::path(::testing::TempDir()) /
                     ("transmit_test_" + std::to_string(std::random_device{}())))
                        .string();
    }
    void TearDown() override {
        // run_table leaves the last row's flags and address in the global options, so they are
        // cleared here for whatever test follows.
        vk::reset_options();
        vk::start_time = saved_start_time;
        fs::remove(file_path);
    }

    // Runs the rewriting over text and joins every piece it hands out.
    std::string wire(const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading. Binary mode keeps CR and LF exactly as the row
        // gives them, and opening truncates what the previous row left.
        std::ofstream(file_path, std::ios::binary) << text;
        static vk::File file;
        EXPECT_TRUE(vk::file_open(file, file_path.c_str(), vk::FileMode::ReadBinary));
        // Being static, this object still holds the finished state of the previous row, so
        // text_output_start must bring all of it back to the beginning.
        static vk::TextOutput out;
        vk::text_output_start(out);
        std::string sent;
        const char* bytes = nullptr;
        // A positive result is the length of the piece at bytes. Zero and negative results both
        // end the loop, which is why the phase is checked afterwards. Each piece is copied into
        // sent before the next call.
        for (int n; (n = vk::text_output_next(out, file, bytes)) > 0;) {
            sent.append(bytes, static_cast<size_t>(n));
            // The constant 1000 leaves room for added fields and the end line when the text is
            // short or empty: an empty text may yield 1000 bytes before the loop gives up.
            if (sent.size() > 10 * text.size() + 1000) break;  // a runaway loop fails below
        }
        EXPECT_EQ(out.phase, vk::TextPhase::End);
        // No line on the wire is longer than 998 characters and CR LF.
        for (size_t at = 0, end; (end = sent.find("\r\n", at)) != std::string::npos; at = end + 2)
            EXPECT_LE(end - at, 998u) << "line at byte " << at;
        // Nothing more after the end line, however often asked.
        EXPECT_EQ(vk::text_output_next(out, file, bytes), 0);
        // The static file is opened again for the next row. The EXPECT checks above do not return
        // on failure, so this close is still reached.
        vk::file_close(file);
        return sent;
    }

    void run_table(const Case* begin, const Case* end) {
        for (const Case* c = begin; c != end; ++c) {
            SCOPED_TRACE(c->what);
            // Both options are assigned for every row, defaults included, so nothing carries over
            // from the row before. They must be in place before wire starts the rewriting.
            vk::options.flags = c->flags;
            vk::options.from_address = c->from_address;
            EXPECT_EQ(wire(c->text), c->expected);
        }
    }

    std::string file_path;
    int64_t saved_start_time = 0;
};

TEST_F(TextOutputTest, LinesDotsAndPieces) {
    // A piece holds up to 998 characters. A dot-led one takes 997 from the text, the dot and 996
    // others, and becomes 998 once the dot is doubled. So "." followed by 997 letters leaves one
    // letter for a second line.
    const std::string a998(998, 'a');
    const std::string a997(997, 'a');
    // A text that begins with a line end has an empty header, so the rest of it is body; the
    // expected text then begins with CR LF for that empty line.
    const Case cases[] = {
        {"dot-stuffing", "S: x\n\n.\n..\n.x\n .x\n",
         "S: x\r\n\r\n..\r\n...\r\n..x\r\n .x\r\n.\r\n"},
        {"a last line without line end", "S: x\r\n\r\nlast", "S: x\r\n\r\nlast\r\n.\r\n"},
        {"an empty text", "", "\r\n.\r\n"},
        {"the file ends inside the header", "S: x\nT: y", "S: x\r\nT: y\r\n\r\n.\r\n"},
        {"no fields added when the header never ends", "S: x\n", "S: x\r\n\r\n.\r\n",
         vk::flag_add_date | vk::flag_save_x_sender, "me@here"},
        // A piece that begins with "." holds 997 characters, so that doubled it is 998.
        {"a long line goes in pieces of 998, each stuffed", "\n" + a998 + "." + a998 + "bc\n",
         "\r\n" + a998 + "\r\n.." + std::string(996, 'a') + "\r\n" + "aabc\r\n.\r\n"},
        {"a dot-led line of 998 characters", "\n." + a997 + "\n",
         "\r\n.." + std::string(996, 'a') + "\r\na\r\n.\r\n"},
        {"a dot-led line of 997 characters and CR LF fits", "\n." + std::string(996, 'a') + "\r\n",
         "\r\n.." + std::string(996, 'a') + "\r\n.\r\n"},
        {"a dot-led piece cut before a CR that no LF follows",
         "\n." + std::string(996, 'a') + "\rz\n",
         "\r\n.." + std::string(996, 'a') + "\r\n\rz\r\n.\r\n"},
        {"a dot-led piece after NUL bytes", std::string("\n\0\0.", 4) + a998 + "\n",
         "\r\n.." + std::string(996, 'a') + "\r\naa\r\n.\r\n"},
        {"a dot-led header line of 998 characters", "." + a997 + "\n\n",
         ".." + std::string(996, 'a') + "\r\na\r\n\r\n.\r\n"},
        {"998 characters and LF: no empty line after", "\n" + a998 + "\nz\n",
         "\r\n" + a998 + "\r\nz\r\n.\r\n"},
        {"998 characters and CR LF", "\n" + a998 + "\r\nz\r\n", "\r\n" + a998 + "\r\nz\r\n.\r\n"},
        {"997 characters and CR LF: no stray CR", "\n" + a997 + "\r\nz\r\n",
         "\r\n" + a997 + "\r\nz\r\n.\r\n"},
        {"998 characters at the end of the file", "\n" + a998, "\r\n" + a998 + "\r\n.\r\n"},
        {"1996 characters: two full pieces", "\n" + a998 + a998 + "\n",
         "\r\n" + a998 + "\r\n" + a998 + "\r\n.\r\n"},
        {"998 characters, then CR and no LF", "\n" + a998 + "\rz\n",
         "\r\n" + a998 + "\r\n\rz\r\n.\r\n"},
        {"a header field of exactly 998 characters", "S:" + std::string(996, 's') + "\n\nb\n",
         "S:" + std::string(996, 's') + "\r\n\r\nb\r\n.\r\n"},
        // Body lines in CR LF that need no change go out as they stand; the others,
        // among them, as pieces.
        {"CR LF body lines among dots, NUL bytes and long lines",
         "S: x\r\n\r\na\r\n.b\r\n" + a997 + "\r\n" + a998 + "\r\n" + std::string("n\0ul\r\n", 6) +
             "x\r\r\n" + std::string(996, 'a') + "\r\r\n" + a997 + "\r\r\nend",
         "S: x\r\n\r\na\r\n..b\r\n" + a997 + "\r\n" + a998 + "\r\nnul\r\nx\r\r\n" +
             std::string(996, 'a') + "\r\r\n" + a997 + "\r\r\n\r\nend\r\n.\r\n"},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST_F(TextOutputTest, HeaderRewriting) {
    const std::string date = "Date: " + stamp + " +0000\r\n";  // start_time 0 under UTC
    // These must stay compile-time constants: od | fs_ is computed as int, and brace
    // initialization accepts it for the 16-bit flags field only because its value is a constant
    // that fits.
    const uint16_t od = vk::flag_add_date;
    const uint16_t fs_ = vk::flag_save_x_sender;
    const uint16_t ob = vk::flag_keep_bcc;
    // Added fields go at the end of the header, or before the first Received: once a Resent- field
    // has been seen; in those rows the From after Received: stays as it was. A field longer than a
    // piece must be handled as one: the BCC line of 1505 characters has 507 beyond the first 998,
    // and they have to vanish with it.
    const Case cases[] = {
        {"-od adds a Date", "Subject: s\n\nb\n", "Subject: s\r\n" + date + "\r\nb\r\n.\r\n", od},
        {"-od keeps a Date field", "DATE: d\n\nb\n", "DATE: d\r\n\r\nb\r\n.\r\n", od},
        {"-od with only Resent-Date", "Resent-Date: d\nSubject: s\n\n",
         "Resent-Date: d\r\nSubject: s\r\n\r\n.\r\n", od},
        {"-od does not take a Date in the body", "S: s\n\nDate: d\n",
         "S: s\r\n" + date + "\r\nDate: d\r\n.\r\n", od},
        {"-f keeps the blanks after From:", "From:   Ann <a@x>\nTo: b\n\n",
         "From:   me@here\r\nTo: b\r\n\r\n.\r\n", 0, "me@here"},
        {"-f adds From when there is none", "To: b\n\nFrom: body\n",
         "To: b\r\nFrom: me@here\r\n\r\nFrom: body\r\n.\r\n", 0, "me@here"},
        {"-f rewrites the first line of a folded From only", "from: Ann\n <a@x>\n\n",
         "from: me@here\r\n <a@x>\r\n\r\n.\r\n", 0, "me@here"},
        {"all added fields in order", "From: a\n\nb\n",
         "From: me@here\r\n" + date + "X-Sender: env@x\r\n\r\nb\r\n.\r\n", od | fs_, "me@here"},
        {"-f with Resent- fields rewrites From and Resent-From",
         "Resent-From: r\nResent-To: s\nReceived: x\nFrom: a\n\n",
         "Resent-From: me@here\r\nResent-To: s\r\nReceived: x\r\nFrom: a\r\n\r\n.\r\n", 0,
         "me@here"},
        {"Resent- forms go in front of the first Received:",
         "Resent-To: s\nreceived: x\nReceived: y\nFrom: a\n\n",
         "Resent-To: s\r\nResent-" + date +
             "Resent-From: me@here\r\nResent-X-Sender: env@x\r\n"
             "received: x\r\nReceived: y\r\nFrom: a\r\n\r\n.\r\n",
         od | fs_, "me@here"},
        {"Received: without Resent- is an ordinary field", "Received: x\nS: s\n\n",
         "Received: x\r\nS: s\r\n" + date + "\r\n.\r\n", od},
        {"BCC fields and their folded lines are removed",
         "To: a\nBCC: b,\n c\nbcc: d\nResent-BCC: e\n\tf\nSubject: s\n\nBCC: body\n",
         "To: a\r\nSubject: s\r\n\r\nBCC: body\r\n.\r\n"},
        {"a last BCC field still ends at the empty line", "To: a\nBcc: b\n  c\n\nbody\n",
         "To: a\r\nX-Sender: env@x\r\n\r\nbody\r\n.\r\n", fs_},
        {"the file ends inside a BCC field", "To: a\nBCC: b\n", "To: a\r\n\r\n.\r\n", od},
        {"a Date after a BCC field is still seen", "BCC: b\nDate: d\n\n", "Date: d\r\n\r\n.\r\n",
         od},
        {"a BCC line longer than a piece goes whole",
         "To: a\nBCC: " + std::string(1500, 'b') + "\n " + std::string(1200, 'c') + "\nS: s\n\n",
         "To: a\r\nS: s\r\n\r\n.\r\n"},
        {"a From line longer than a piece is replaced whole",
         "From: " + std::string(1500, 'n') + "\nTo: b\n\n", "From: me@here\r\nTo: b\r\n\r\n.\r\n",
         0, "me@here"},
        {"-ob keeps BCC fields", "To: a\nBCC: b\n c\n\n", "To: a\r\nBCC: b\r\n c\r\n\r\n.\r\n", ob},
    };
    // X-Sender takes its value from here and not from the options, so it must be set before the
    // table runs; only rows with fs_ show it.
    std::snprintf(vk::smtp_phase.envelope_sender, sizeof vk::smtp_phase.envelope_sender, "env@x");
    run_table(std::begin(cases), std::end(cases));
}

}  // namespace
