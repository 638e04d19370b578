#include "util/read_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testing/test_support.h"

namespace {

TEST(ReadFileTest, WholeFileMissingFileAndDirectory) {
  testing_support::TempDir dir;
  std::string big(100000, 'a');
  big += std::string("\0tail", 5);
  testing_support::writeFile(dir.file("big"), big);
  std::string text = "old";
  EXPECT_EQ(readFileText(dir.file("big"), &text), 0);
  EXPECT_EQ(text, big);

  text = "old";
  EXPECT_EQ(readFileText(dir.file("missing"), &text), ENOENT);
  EXPECT_TRUE(text.empty());

  text = "old";
  EXPECT_EQ(readFileText(dir.path(), &text), EISDIR);
  EXPECT_TRUE(text.empty());
}

}  // namespace
