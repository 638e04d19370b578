// Log escaping: request values can never start a log line of their own.
#include "util/log.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(LogTest, EscapeForLog) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text: 1 < 2 & \"q\" \\n", "plain text: 1 < 2 & \"q\" \\n"},
      {"false\nThread stop success.", "false\\nThread stop success."},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, escapeForLog(c.in)) << c.in;
}

}  // namespace
