// readFileText: whole contents, the error numbers of the failing call, and an
// empty text on failure.
#include "util/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace {

// Each test gets a fresh mkdtemp directory; TearDown removes the file and subdirectory before the
// directory, since rmdir fails on a non-empty one.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qev-read-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/file").c_str());
    rmdir((dir_ + "/dir").c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text) {
    FILE* file = std::fopen((dir_ + "/file").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsWholeFilesOfAnySize) {
  // Sizes straddle the 4096-byte read buffer (none, one buffer exactly, three plus 17 bytes), so
  // the append loop runs zero, one and several times.
  const std::string cases[] = {"", "a", std::string("nul\0inside\n", 11),
                               std::string(4096, 'x'), std::string(3 * 4096 + 17, 'y')};
  for (const std::string& content : cases) {
    write(content);
    // Starting from "stale" shows the text is replaced, not appended to.
    std::string text = "stale";
    EXPECT_EQ(readFileText(dir_ + "/file", &text), 0);
    EXPECT_EQ(text, content) << content.size();
  }
}

TEST_F(ReadFileTest, ReportsTheErrorAndLeavesTheTextEmpty) {
  ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
  // A directory opens read-only, so EISDIR comes from read; a path through a missing directory
  // fails at open.
  const struct {
    std::string path;
    int error;
  } cases[] = {{dir_ + "/missing", ENOENT}, {dir_ + "/dir", EISDIR},
               {dir_ + "/missing/file", ENOENT}};
  for (const auto& c : cases) {
    std::string text = "stale";
    EXPECT_EQ(readFileText(c.path, &text), c.error) << c.path;
    EXPECT_EQ(text, "") << c.path;
  }
}

// /proc files report size 0, so only reading to end of file yields text.
TEST_F(ReadFileTest, ReadsProcFilesThatReportNoSize) {
  std::string text;
  ASSERT_EQ(readFileText("/proc/self/status", &text), 0);
  EXPECT_NE(text.find("Name:"), std::string::npos);
}

}  // namespace
