#include "codec/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

vk::File file;  // 64 KiB: kept off the stack

// Every piece read_text_line returns from a file holding bytes, until it returns nullptr.
std::vector<std::string> pieces(const std::string& bytes, int size,
                                vk::FileMode mode = vk::FileMode::ReadBinary) {
    std::random_device seed;
    fs::path p = fs::temp_directory_path() / ("voskel-line-test-" + std::to_string(seed()));
    std::ofstream(p, std::ios::binary) << bytes;
    std::vector<std::string> got;
    EXPECT_TRUE(vk::file_open(file, p.c_str(), mode));
    std::vector<char> buffer(1100, '#');
    // Every piece takes at least one byte: more calls than bytes is a reader that loops.
    for (size_t calls = 0; calls <= bytes.size(); ++calls) {
        const char* line = vk::read_text_line(buffer.data(), size, file);
        if (line == nullptr) {
            EXPECT_EQ(buffer[0], '\0') << "the buffer holds the empty string";
            break;
        }
        EXPECT_EQ(line, buffer.data());
        got.emplace_back(line);
    }
    vk::file_close(file);
    fs::remove(p);
    return got;
}

using Pieces = std::vector<std::string>;

TEST(ReadTextLine, LineEndsNulsAndBufferLimits) {
    const std::string max_line(998, 'x');
    const struct {
        std::string bytes;
        int size;
        Pieces expected;
    } cases[] = {
        {"abc\r\n", 1024, {"abc\n"}},
        {"abc\n", 1024, {"abc\n"}},
        {"abc\r\r\n", 1024, {"abc\r\n"}},  // only the CR right before LF goes
        {"a\rb\n", 1024, {"a\rb\n"}},
        {"one\r\ntwo\n\r\nthree", 1024, {"one\n", "two\n", "\n", "three"}},
        {std::string("a\0b\n", 4), 1024, {"ab\n"}},
        {std::string("\0\0\0", 3), 1024, {}},
        {std::string("\0\n", 2), 1024, {"\n"}},
        {"", 1024, {}},
        // A line of size - 1 characters leaves its LF for the next call: no look-ahead.
        {"abc\ndef\n", 4, {"abc", "\n", "def", "\n"}},
        {max_line + "\r\nnext\r\n", 999, {max_line, "\n", "next\n"}},
        // The buffer fills right after a CR: the CR stays, the LF comes alone.
        {"ab\r\n", 4, {"ab\r", "\n"}},
        {"ab\r\n", 2, {"a", "b", "\r", "\n"}},
        {"abc\n", 1, {}},
        {"abc\n", 0, {}},  // taken as 1
        {"abc\n", -3, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pieces(c.bytes, c.size), c.expected)
            << '"' << c.bytes << "\" with size " << c.size;
}

TEST(ReadTextLine, TextModeFileEndsAtTheEndMark) {
    EXPECT_EQ(pieces("a\r\nb\r\nc\x1a"
                     "d\r\n",
                     1024, vk::FileMode::ReadText),
              (Pieces{"a\n", "b\n", "c"}));
}

TEST(ReadTextLine, LongFileReadsWholeAcrossBlocks) {
    std::string bytes;
    Pieces expected;
    for (int i = 0; i < 30000; ++i) {
        std::string line = "Received: line " + std::to_string(i);
        bytes += line + "\r\n";
        expected.push_back(line + "\n");
    }
    EXPECT_EQ(pieces(bytes, 1024), expected);
}

// The reader's rules applied to a string, one byte at a time: what every piece must be.
// Text mode first drops every CR and ends at the end mark, as the file layer does.
Pieces reference_pieces(const std::string& bytes, int size, bool text) {
    std::string in;
    for (char c : bytes) {
        if (text && c == 26) break;
        if (!(text && c == '\r')) in += c;
    }
    Pieces got;
    size_t at = 0;
    if (size <= 1) return got;
    for (;;) {
        std::string line;
        while (at < in.size()) {
            char c = in[at++];
            if (c == '\0') continue;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                line += '\n';
                break;
            }
            line += c;
            if (static_cast<int>(line.size()) == size - 1) break;
        }
        if (line.empty()) return got;
        got.push_back(line);
    }
}

TEST(ReadTextLine, SpecialBytesAtEveryPlaceOfTheFileBuffer) {
    // Files of a few blocks made mostly of the bytes the reader treats specially, so
    // that CR LF pairs, NUL bytes and line ends fall on both sides of every block end
    // and of every buffer limit.
    std::mt19937 random(12345);
    const char special[] = {'\r', '\n', '\0', 26};
    for (int round = 0; round < 6; ++round) {
        std::string bytes;
        const size_t length = 3 * vk::file_buffer_size + random() % 1000;
        // Long plain runs in some rounds, dense special bytes in others.
        const unsigned plain_weight = round % 2 == 0 ? 2 : 60;
        while (bytes.size() < length) {
            unsigned pick = random() % (plain_weight + 4);
            bytes += pick < plain_weight ? 'x' : special[pick - plain_weight];
            if (random() % 500 == 0) bytes += std::string(random() % 2000, 'y');
        }
        for (int size : {2, 3, 999, 1024}) {
            for (bool text : {false, true}) {
                // The text end mark would end a text file early; most rounds have none.
                std::string input = bytes;
                if (text && round < 5) std::replace(input.begin(), input.end(), '\x1a', 'z');
                EXPECT_EQ(
                    pieces(input, size, text ? vk::FileMode::ReadText : vk::FileMode::ReadBinary),
                    reference_pieces(input, size, text))
                    << "round " << round << ", size " << size << (text ? ", text" : ", binary");
            }
        }
    }
}

TEST(TakeCrlfLines, TakesTheBufferedLinesACopyKeepsAsTheyStand) {
    const struct {
        std::string bytes;
        int max_length;
        char refused_first;
        std::string taken;
    } cases[] = {
        {"a\r\nbb\r\n\r\nc", 1024, '\0', "a\r\nbb\r\n\r\n"},    // not the unfinished line
        {"a\r\nb\nc\r\n", 1024, '\0', "a\r\n"},                 // a bare LF stops the run
        {std::string("a\r\nb\0\r\n", 7), 1024, '\0', "a\r\n"},  // so does a NUL
        // ... also far into the run, behind the first look for it
        {std::string(300, 'a') + "\r\n" + std::string(400, 'b') + "\r\n" +
             std::string("c\0\r\nd\r\n", 7),
         1024, '\0', std::string(300, 'a') + "\r\n" + std::string(400, 'b') + "\r\n"},
        {"a\r\n.b\r\n", 1024, '.', "a\r\n"},
        {".b\r\n", 1024, '\0', ".b\r\n"},
        {"a\rb\r\r\nc\r\n", 1024, '\0', "a\rb\r\r\nc\r\n"},  // other CRs are data
        {"abc\r\nabcd\r\n", 5, '\0', "abc\r\n"},             // CR LF counted in the length
        {"\nabc\r\n", 1024, '\0', ""},
        {"", 1024, '\0', ""},
    };
    for (const auto& c : cases) {
        std::random_device seed;
        fs::path p = fs::temp_directory_path() / ("voskel-take-test-" + std::to_string(seed()));
        std::ofstream(p, std::ios::binary) << c.bytes;
        ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadBinary));
        // Only what the file's buffer holds is taken: fill it, and go back to the start.
        vk::file_getc(file);
        ASSERT_TRUE(vk::file_seek(file, 0));
        const char* bytes = nullptr;
        int count = vk::take_crlf_lines(file, c.max_length, c.refused_first, bytes);
        EXPECT_EQ(std::string(bytes, static_cast<size_t>(count)), c.taken) << c.bytes;
        // The rest is read on from the first byte not taken.
        EXPECT_EQ(vk::file_tell(file), static_cast<int64_t>(c.taken.size())) << c.bytes;
        vk::file_close(file);
        fs::remove(p);
    }
}

// A copy takes what it can and reads the rest by lines, one call of each per line when
// every line holds a NUL: each call must cost about its line, not a look at everything
// the buffer holds (which made 256 KiB of such lines cost seconds of CPU).
TEST(TakeCrlfLines, LinesWithNulCostLittleEach) {
    std::string bytes;
    for (int i = 0; i < 65536; ++i)
        bytes += std::string("x\0\r\n", 4);
    std::random_device seed;
    fs::path p = fs::temp_directory_path() / ("voskel-take-nul-" + std::to_string(seed()));
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_TRUE(vk::file_open(file, p.c_str(), vk::FileMode::ReadBinary));
    std::clock_t cpu = std::clock();
    int lines = 0;
    char buffer[1024];
    for (;;) {
        const char* taken = nullptr;
        ASSERT_EQ(vk::take_crlf_lines(file, 1024, '\0', taken), 0);
        if (vk::read_text_line(buffer, sizeof buffer, file) == nullptr) break;
        ASSERT_STREQ(buffer, "x\n");
        ++lines;
    }
    double seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    vk::file_close(file);
    fs::remove(p);
    EXPECT_EQ(lines, 65536);
    EXPECT_LT(seconds, 0.5);
}

}  // namespace
