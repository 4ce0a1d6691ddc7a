// Directory search by DOS masks over a small directory made for the test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dir_search.h"

namespace vk {
namespace {

// Each test works in a fresh directory of its own, and every file made in SetUp holds its own name
// as its text, so its expected size is the length of its name.
class DirSearchTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/voskel-dir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* name :
             {"b.msg", "A.MSG", "a.txt", "readme", "x.y.z", ".hidden.msg", "10.msg", "9.msg"})
            write_file(name, name);
        mkdir((root + "/sub.msg").c_str(), 0700);           // a directory is never found
        symlink("/dev/null", (root + "/dev.msg").c_str());  // nor a device
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    void write_file(const std::string& name, const std::string& text) {
        FILE* f = std::fopen((root + "/" + name).c_str(), "wb");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::vector<std::string> names(const std::string& mask) {
        std::vector<std::string> found;
        // The count is taken before the walk and must match what the walk yields. A start that
        // returns -1 can never match, so this helper suits only directories that can be read.
        int64_t count = dir_search_start(mask.c_str());
        DirEntry e;
        while (dir_search_next(e))
            found.emplace_back(e.name);
        EXPECT_EQ(count, static_cast<int64_t>(found.size()));
        return found;
    }
    std::string root;
};

TEST_F(DirSearchTest, MasksFindRegularFilesSortedByName) {
    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        V found;
    };
    // Names sort by character, not by number: "10.msg" comes before "9.msg" because '1' is less
    // than '9'. Masks ignore case, "*.*" also takes a name without a dot, and no mask finds
    // ".hidden.msg".
    const Case cases[] = {
        {"*.*", {"10.msg", "9.msg", "A.MSG", "a.txt", "b.msg", "readme", "x.y.z"}},
        {"*", {"10.msg", "9.msg", "A.MSG", "a.txt", "b.msg", "readme", "x.y.z"}},
        {"*.msg", {"10.msg", "9.msg", "A.MSG", "b.msg"}},
        {"*.MSG", {"10.msg", "9.msg", "A.MSG", "b.msg"}},
        {"a.*", {"A.MSG", "a.txt"}},
        {"readme.*", {"readme"}},
        {"?.msg", {"9.msg", "A.MSG", "b.msg"}},
        {"??.msg", {"10.msg"}},
        {"*.y.*", {"x.y.z"}},
        {"readme", {"readme"}},
        {"*.none", {}},
        {"", {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.pattern);
        EXPECT_EQ(names(root + "/" + t.pattern), t.found);
    }
}

TEST_F(DirSearchTest, DirectoryPartTakesEitherSeparator) {
    std::string backslashed = root;
    for (char& ch : backslashed)
        if (ch == '/') ch = '\\';
    // A backslash is an ordinary file name character on POSIX, so this passes only if the search
    // itself treats it as a separator.
    EXPECT_EQ(names(backslashed + "\\b.*"), std::vector<std::string>{"b.msg"});
    EXPECT_EQ(names(root + "\\b.*"), std::vector<std::string>{"b.msg"});
    // A directory that cannot be read is told apart from one without a matching file.
    EXPECT_EQ(dir_search_start((root + "/missing/*.*").c_str()), -1);
    EXPECT_EQ(dir_search_start((root + "/missing/").c_str()), -1);
    EXPECT_EQ(dir_search_start((root + "/").c_str()), 0);
    EXPECT_EQ(names(root + "/*.none"), std::vector<std::string>{});

    // A mask without a directory part searches the working directory. That is shared by the whole
    // process, so it is put back before the test ends.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(names("b.*"), std::vector<std::string>{"b.msg"});
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(DirSearchTest, SnapshotKeepsSizesAndIgnoresLaterFiles) {
    ASSERT_EQ(dir_search_start((root + "/*.msg").c_str()), 4);
    // "0.msg" would sort first and "b.msg" is gone from the disk, so a walk that read the
    // directory again would show either change.
    write_file("0.msg", "new file made during the walk");
    std::remove((root + "/b.msg").c_str());
    DirEntry e;
    std::vector<std::string> walked;
    while (dir_search_next(e)) {
        walked.emplace_back(e.name);
        EXPECT_EQ(e.size, static_cast<int64_t>(walked.back().size()));  // each holds its name
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"10.msg", "9.msg", "A.MSG", "b.msg"}));
    // Rewinding returns to the start of the same snapshot: "10.msg" is still first, although
    // "0.msg" now exists.
    dir_search_rewind();
    ASSERT_TRUE(dir_search_next(e));
    EXPECT_STREQ(e.name, "10.msg");
}

}  // namespace
}  // namespace vk
