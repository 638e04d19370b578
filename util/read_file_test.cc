#include "util/read_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

TEST(ReadFileTest, ReadsWholeFilesAndReportsErrno) {
  char dir[] = "/tmp/qev_read_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  // Larger than one read buffer, with NUL bytes inside.
  std::string big(10000, 'x');
  big[5000] = '\0';
  std::ofstream(path, std::ios::binary) << big;

  std::string text = "old";
  EXPECT_EQ(readFileText(path, &text), 0);
  EXPECT_EQ(text, big);

  text = "old";
  EXPECT_EQ(readFileText(std::string(dir) + "/missing", &text), ENOENT);
  EXPECT_TRUE(text.empty());
  text = "old";
  EXPECT_EQ(readFileText(dir, &text), EISDIR);
  EXPECT_TRUE(text.empty());

  std::string empty = std::string(dir) + "/empty";
  std::ofstream(empty).close();
  EXPECT_EQ(readFileText(empty, &text), 0);
  EXPECT_EQ(text, "");
  std::system(("rm -rf " + std::string(dir)).c_str());
}
