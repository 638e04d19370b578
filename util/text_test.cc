// The shared text helpers.
#include "util/text.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Covers empty text (no lines), a lone newline (one empty line), an unterminated last line, and a
// "\r" that stays in its line.
TEST(TextTest, SplitLines) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
    bool unterminated;
  } cases[] = {
      {"", {}, false},
      {"\n", {""}, false},
      {"a\nb", {"a", "b"}, true},
      {"a\r\n\nb\n", {"a\r", "", "b"}, false},
  };
  for (const auto& c : cases) {
    // Starts at the opposite of the expected value so each case shows splitLines wrote the flag.
    bool unterminated = !c.unterminated;
    EXPECT_EQ(splitLines(c.text, &unterminated), c.lines) << c.text;
    EXPECT_EQ(unterminated, c.unterminated) << c.text;
  }
}

TEST(TextTest, SplitWords) {
  const struct {
    std::string text;
    std::string blanks;
    std::vector<std::string> words;
  } cases[] = {
      {"", " \t", {}},
      {" \t ", " \t", {}},
      {"listener  1883\t127.0.0.1", " \t", {"listener", "1883", "127.0.0.1"}},
      {"  lead and trail  ", " \t", {"lead", "and", "trail"}},
      {"port 1883\r", " \t", {"port", "1883\r"}},
      {"port 1883\r", " \t\r", {"port", "1883"}},
  };
  // The last two cases show "\r" only splits words when it is listed in blanks.
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text, c.blanks), c.words) << c.text;
}

TEST(TextTest, ParseInt32) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{"0", 0}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
               {"007", 7}};
  for (const auto& c : cases) {
    // The preset 42 shows a successful parse overwrites it, and in the loop below that a failed
    // one leaves it.
    int32_t value = 42;
    EXPECT_TRUE(parseInt32(c.text, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // Refused: empty text, a lone sign, "+", spaces on either side, one past either end of int32_t,
  // and text after the digits such as "1e3" or "0x10".
  for (const char* bad : {"", "-", "+1", " 1", "1 ", "2147483648", "-2147483649", "12345678901",
                          "1e3", "0x10"}) {
    int32_t value = 42;
    EXPECT_FALSE(parseInt32(bad, &value)) << bad;
    EXPECT_EQ(value, 42) << bad;
  }
  // 64 bits, read from a text's start: a broker line's time, a size in kB.
  const struct {
    const char* text;
    bool read;
    int64_t value;
  } leading[] = {
      {"1797181716: Error: x", true, 1797181716},
      {"\t 4212 kB", true, 4212},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 42},
      {"kB", false, 42},
  };
  for (const auto& c : leading) {
    int64_t value = 42;
    // A row with read false keeps 42, showing parseLeadingInt64 left *number alone;
    // "9223372036854775808" is one past INT64_MAX.
    EXPECT_EQ(parseLeadingInt64(c.text, &value), c.read) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Each row: the text, what the broker makes of it, what a name may hold.
TEST(TextTest, WhatTheBrokerAndANameTake) {
  // These strings must match the functions' reasons exactly, since EXPECT_STREQ compares text.
  const char* const kNotUtf8 = "is not UTF-8";
  const char* const kControl = "holds a control character";
  const char* const kNonchar = "holds a noncharacter";
  const char* const kFormat = "holds an invisible formatting character";
  const struct {
    std::string text;
    const char* broker;
    const char* name;
  } cases[] = {
      {"", nullptr, nullptr},
      {"alice", nullptr, nullptr},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", nullptr, nullptr},
      {"\xF4\x8F\xBF\xBD", nullptr, nullptr},            // U+10FFFD, the last usable one
      {"\xEF\xBF\xBD", nullptr, nullptr},                // U+FFFD itself
      {"\xF4\x90\x80\x80", kNotUtf8, kNotUtf8},          // past U+10FFFF
      {"\xC0\xAF", kNotUtf8, kNotUtf8},                  // overlong "/"
      {"\xED\xA0\x80", kNotUtf8, kNotUtf8},              // a surrogate
      {"\xFF\xFE", kNotUtf8, kNotUtf8},
      {"\xC3(", kNotUtf8, kNotUtf8},
      {"\xE2\x82", kNotUtf8, kNotUtf8},                  // cut short
      {"a\tb", kControl, kControl},
      {"a\x7F", kControl, kControl},
      {"\xC2\x85", kControl, kControl},                  // U+0085, next line
      {"\xEF\xBF\xBF", kNonchar, kNonchar},              // U+FFFF
      {"\xEF\xBF\xBE", kNonchar, kNonchar},              // U+FFFE
      {"\xEF\xB7\x90", kNonchar, kNonchar},              // U+FDD0
      {"\xEF\xB7\xAF", kNonchar, kNonchar},              // U+FDEF
      {"\xF0\x9F\xBF\xBF", kNonchar, kNonchar},          // U+1FFFF
      {"\xF4\x8F\xBF\xBF", kNonchar, kNonchar},          // U+10FFFF
      {"ali\xE2\x80\xAE" "ecila", nullptr, kFormat},      // U+202E, right-to-left override
      {"\xE2\x80\x8B" "alice", nullptr, kFormat},         // U+200B, zero width space
      {"al\xC2\xAD" "ice", nullptr, kFormat},             // U+00AD, soft hyphen
      {"\xE2\x81\xA6x", nullptr, kFormat},                // U+2066, left-to-right isolate
      {"\xEF\xBB\xBF" "alice", nullptr, kFormat},         // U+FEFF, byte order mark
      {"a\xE2\x80\xA8" "b", nullptr, kFormat},            // U+2028, line separator
      {"\xF3\xA0\x80\x81", nullptr, kFormat},             // U+E0001, language tag
      {"\xE2\x81\xA5", nullptr, nullptr},                 // U+2065, unassigned
  };
  for (const auto& c : cases) {
    const char* broker = refusedBrokerText(c.text);
    const char* name = refusedNameText(c.text);
    EXPECT_STREQ(broker, c.broker) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
    // isUtf8 must be false exactly for the rows the broker refuses as not UTF-8.
    EXPECT_EQ(isUtf8(c.text), c.broker != kNotUtf8) << c.text;
  }
}

TEST(TextTest, DecodeMovesOneByteOnPastABadSequence) {
  // "\xE2" asks for three bytes and "a" is no continuation, so the first call fails and moves one
  // byte; "\x82" starts no sequence and moves one more; "a" then decodes.
  const std::string text = "\xE2\x82" "a";
  size_t at = 0;
  uint32_t code = 0;
  EXPECT_FALSE(decodeUtf8(text, &at, &code));
  EXPECT_EQ(at, 1u);
  EXPECT_FALSE(decodeUtf8(text, &at, &code));
  EXPECT_TRUE(decodeUtf8(text, &at, &code));
  EXPECT_EQ(code, static_cast<uint32_t>('a'));
  // "\n" is a control byte; neither byte of "\xC3\xA9" is, since both are above 0x7F.
  EXPECT_TRUE(hasControlByte("a\nb"));
  EXPECT_FALSE(hasControlByte("caf\xC3\xA9"));
}

}  // namespace
