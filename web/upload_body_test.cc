// Upload bodies: percent decoding as browsers encode form fields.
#include "web/upload_body.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// Each "%" consumes up to two characters and appends what sscanf("%x") reads from them: "%4g"
// gives "\x04", "%zzc" gives just "c", and "%%41" reads "%4", appends nothing, leaving "1".
TEST(PercentDecodeTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},           {"abc", "abc"},        {"%41%42", "AB"},   {"%2b%2B", "++"},
      {"a+b", "a b"},     {"%4g", "\x04"},       {"%zzc", "c"},      {"%", ""},
      {"%4", "\x04"},     {"%00x", std::string("\0x", 2)},           {"%ff", "\xFF"},
      {"%%41", "1"},     {"100%", "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, percentDecode(c.in)) << c.in;
}

}  // namespace
