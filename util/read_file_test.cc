// Whole-file reads: content byte for byte, and a missing file told apart from
// one that cannot be read.
#include "util/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(ReadFileTest, ReadsWholeFilesAndTellsWhyNot) {
  TempDir dir;
  const std::string cases[] = {"", "a", std::string("nul\0byte\n", 9), std::string(100000, 'x')};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.size());
    writeFile(dir.file("f"), content);
    std::string text = "stale";
    EXPECT_EQ(readFileText(dir.file("f"), &text), 0);
    EXPECT_EQ(text, content);
  }

  std::string text = "stale";
  EXPECT_EQ(readFileText(dir.file("missing"), &text), ENOENT);
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_EQ(readFileText(dir.path(), &text), EISDIR);
  EXPECT_EQ(text, "");
  if (geteuid() != 0) {
    writeFile(dir.file("locked"), "secret");
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
    EXPECT_EQ(readFileText(dir.file("locked"), &text), EACCES);
    EXPECT_EQ(text, "");
  }
}

}  // namespace
