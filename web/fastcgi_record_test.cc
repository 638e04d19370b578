// FastCGI records: answers framed as the web server reads them, and the
// parameter stream's pairs, every truncation included.
#include "web/fastcgi_record.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FastcgiRecordTest, AnswerRecords) {
  // Sizes around the record bound: none, one byte, exactly one full record, one byte into a second
  // record, and several records.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    std::string text(size, 'x');
    // Every 997th byte differs, so pieces joined out of order or at a wrong offset change the
    // text.
    for (size_t i = 0; i < size; i += 997) text[i] = static_cast<char>(i);
    // The records must be appended after what is already in the string.
    std::string out = "kept";
    fastcgi::appendAnswerRecords(&out, 0x1234, text);
    ASSERT_EQ("kept", out.substr(0, 4));

    std::string stdoutText;
    std::vector<uint8_t> types;
    size_t pos = 4;
    // Walks the records header by header, as the web server would; ending exactly at out.size()
    // shows there are no stray bytes.
    while (pos + fastcgi::kHeaderSize <= out.size()) {
      const auto h = fastcgi::readHeader(reinterpret_cast<const uint8_t*>(out.data()) + pos);
      EXPECT_EQ(fastcgi::kVersion, h.version);
      EXPECT_EQ(0x1234, h.requestId);
      if (h.type == fastcgi::kStdout) stdoutText.append(out, pos + 8, h.contentLength);
      types.push_back(h.type);
      pos += fastcgi::kHeaderSize + h.contentLength + h.paddingLength;
    }
    EXPECT_EQ(out.size(), pos) << size;
    EXPECT_EQ(text, stdoutText) << size;
    ASSERT_GE(types.size(), 2u);
    // Whatever the size, the last two records are the empty STDOUT and END_REQUEST.
    EXPECT_EQ(fastcgi::kStdout, types[types.size() - 2]);
    EXPECT_EQ(fastcgi::kEndRequest, types.back());
    // The END_REQUEST body: application status 0, request complete.
    EXPECT_EQ(std::string(8, '\0'), out.substr(out.size() - 8));
  }
}

TEST(FastcgiRecordTest, PairsAndEveryTruncation) {
  const std::string longValue(300, 'v');
  // Pair boundaries fall at 9 and 12 bytes. The third pair's four-byte length, with its top bit
  // cleared, is 300, the size of longValue.
  const std::string stream = std::string("\x04\x03" "HOSTcam", 9) + std::string("\x01\x00" "E", 3) +
                             std::string("\x01\x80\x00\x01\x2C" "L", 6) + longValue;
  const Pairs expected = {{"HOST", "cam"}, {"E", ""}, {"L", longValue}};
  Pairs seen;
  EXPECT_TRUE(fastcgi::forEachPair(stream, [&](std::string_view n, std::string_view v) {
    seen.emplace_back(std::string(n), std::string(v));
  }));
  EXPECT_EQ(expected, seen);

  for (size_t n = 0; n < stream.size(); ++n) {
    Pairs cut;
    const bool whole = fastcgi::forEachPair(stream.substr(0, n), [&](std::string_view a, std::string_view b) {
      cut.emplace_back(std::string(a), std::string(b));
    });
    // Only cuts at pair boundaries (0, 9, 12) are whole. Every other cut returns false after
    // visiting just the whole pairs before it.
    EXPECT_EQ(n == 0 || n == 9 || n == 12, whole) << n;
    ASSERT_LE(cut.size(), expected.size());
    for (size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(expected[i], cut[i]) << n;
  }
  // A four-byte length near 2^31 runs past any stream.
  EXPECT_FALSE(fastcgi::forEachPair(std::string("\x01\xFF\xFF\xFF\xF0" "a", 6),
                                    [](std::string_view, std::string_view) {}));
}

}  // namespace
