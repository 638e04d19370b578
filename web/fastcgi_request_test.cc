// One FastCGI request off a connection's bytes: every cut of a sound request
// waits for more and every way of splitting it gives the same request;
// malformed, foreign or oversized records are refused on their header, before
// their lengths are used.
#include "web/fastcgi_request.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/fcgi_client.h"

namespace {

using testing_support::RawConnection;
using Progress = FastcgiRequest::Progress;

constexpr size_t kKept = 100;

std::string record(uint8_t type, const std::string& content, uint16_t id = 1,
                   uint8_t padding = 0) {
  return testing_support::fcgiRecord(type, id, content, padding);
}

std::string begin(uint8_t role = 1, uint16_t id = 1, uint8_t flags = 0) {
  return record(1, std::string("\0", 1) + static_cast<char>(role) + static_cast<char>(flags) +
                       std::string(5, '\0'),
                id);
}

// A pair with four-byte lengths, as sent for long values.
std::string longPair(const std::string& name, uint32_t valueLength, const std::string& value) {
  std::string out;
  out += static_cast<char>(0x80);
  out += '\0';
  out += '\0';
  out += static_cast<char>(name.size());
  out += static_cast<char>(0x80 | (valueLength >> 24));
  out += static_cast<char>((valueLength >> 16) & 0xFF);
  out += static_cast<char>((valueLength >> 8) & 0xFF);
  out += static_cast<char>(valueLength & 0xFF);
  return out + name + value;
}

const std::string kEndOfBody = record(5, "");

struct Taken {
  Progress progress;
  size_t used;
  std::string params;
  std::string body;
};

// The bytes in pieces of `piece` bytes, as reads may hand them out.
Taken take(const std::string& bytes, size_t piece = 1 << 30) {
  FastcgiRequest request(kKept);
  size_t used = 0;
  Progress progress = Progress::kMore;
  while (used < bytes.size() && progress == Progress::kMore) {
    size_t n = 0;
    const size_t size = std::min(piece, bytes.size() - used);
    progress = request.take(reinterpret_cast<const uint8_t*>(bytes.data()) + used, size, &n);
    used += n;
    if (n < size) break;
  }
  return {progress, used, request.params(), request.body()};
}

TEST(FastcgiRequestTest, SoundRequestsAndEveryCutOfThem) {
  const std::string requests[] = {
      RawConnection::beginAndParams({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/x?getStatus"}}) +
          kEndOfBody,
      RawConnection::beginAndParams({{"HTTP_COOKIE", std::string(40000, 'c')}}) + kEndOfBody,
      begin() + record(4, longPair("A", 3, "abc"), 1, 5) + record(4, "") + kEndOfBody,
      // Pairs may span records; padding is skipped, of the body's records too.
      begin() + record(4, std::string("\x01\x03" "Ab", 4), 1, 7) + record(4, "cd") +
          record(4, "") + record(5, "body", 1, 255) + record(5, "", 1, 3),
      begin() + record(4, "") + record(5, std::string(40, 'b')) + record(5, std::string(40, 'c')) +
          kEndOfBody,
  };
  for (const auto& bytes : requests) {
    const Taken whole = take(bytes);
    EXPECT_EQ(Progress::kComplete, whole.progress) << bytes.size();
    EXPECT_EQ(bytes.size(), whole.used);
    // What follows is the next request's, and not taken.
    const Taken followed = take(bytes + "next");
    EXPECT_EQ(Progress::kComplete, followed.progress);
    EXPECT_EQ(bytes.size(), followed.used);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      const Taken split = take(bytes, piece);
      EXPECT_EQ(Progress::kComplete, split.progress) << piece;
      EXPECT_EQ(whole.params, split.params) << piece;
      EXPECT_EQ(whole.body, split.body) << piece;
    }
    for (size_t n = 0; n < bytes.size(); ++n) {
      ASSERT_EQ(Progress::kMore, take(bytes.substr(0, n)).progress) << n << " of " << bytes.size();
    }
  }
}

// The body is kept up to its bound: past it the request is complete (it can
// only be refused whole) and the connection, whose stream is not read to its
// end, is not kept.
TEST(FastcgiRequestTest, BodyPastItsBound) {
  const std::string head = begin(1, 7, 1) + record(4, "", 7);
  FastcgiRequest request(kKept);
  const std::string bytes = head + record(5, std::string(90, 'a'), 7) +
                            record(5, std::string(60, 'b'), 7) + record(5, "", 7);
  size_t used = 0;
  ASSERT_EQ(Progress::kComplete,
            request.take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used));
  EXPECT_EQ(std::string(90, 'a') + std::string(10, 'b'), request.body());
  EXPECT_TRUE(request.bodyCut());
  EXPECT_EQ(7, request.id());
  EXPECT_FALSE(request.keepConnection());
  EXPECT_LT(used, bytes.size());

  FastcgiRequest atBound(kKept);
  const std::string exact = head + record(5, std::string(kKept, 'a'), 7) + record(5, "", 7);
  ASSERT_EQ(Progress::kComplete,
            atBound.take(reinterpret_cast<const uint8_t*>(exact.data()), exact.size(), &used));
  EXPECT_EQ(exact.size(), used);
  EXPECT_FALSE(atBound.bodyCut());
  EXPECT_TRUE(atBound.keepConnection());
}

TEST(FastcgiRequestTest, RefusedRecords) {
  const std::string head =
      RawConnection::beginAndParams({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/x?a"}});
  const struct {
    const char* name;
    std::string bytes;
  } errors[] = {
      // 29 bytes that made libfcgi's allocation assert.
      {"value length 0x7FFFFFF0",
       begin() + record(4, std::string("\x01\xFF\xFF\xFF\xF0", 5)).substr(0, 13)},
      {"name length past the limit", begin() + record(4, std::string("\x80\x01\x00\x01\x01", 5))},
      {"pair past the limit", begin() + record(4, longPair("A", kParamsLimit, ""))},
      {"parameters past the limit",
       begin() + record(4, std::string(40000, '\0')) + record(4, std::string(30000, '\0'))},
      {"stream ends inside a pair", begin() + record(4, std::string("\x05\x05" "ab", 4)) +
                                        record(4, "")},
      {"garbage", "GET / HTTP/1.1\r\n\r\n"},
      {"version 2", std::string("\x02") + begin().substr(1)},
      {"no BEGIN_REQUEST first", record(4, "") + begin()},
      {"management record first", begin(1, 0)},
      {"authorizer role", begin(2) + record(4, "")},
      {"BEGIN_REQUEST of another length", record(1, std::string(9, '\x01'))},
      {"parameters of another request", begin() + record(4, "", 2)},
      {"body before the parameters end", begin() + record(5, "")},
      // In the body: the header alone refuses, whatever length it announces.
      {"management record in the body",
       head + record(5, "data:") + std::string("\x01\x09\x00\x00\xFF\xFF\xFF\x00", 8)},
      {"GET_VALUES in the body", head + record(9, std::string("\x10\x00", 2), 0)},
      {"body of another request", head + record(5, "", 2)},
      {"abort in the body", head + record(2, "")},
      {"second BEGIN_REQUEST", head + begin()},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(Progress::kRefused, take(e.bytes).progress) << e.name;
    EXPECT_EQ(Progress::kRefused, take(e.bytes, 3).progress) << e.name;
  }
}

}  // namespace
