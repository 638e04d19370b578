// The record check in front of libfcgi: every cut of a sound head waits for
// more, malformed or oversized heads are refused before their lengths are used.
#include "web/fastcgi_guard.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/fcgi_client.h"

namespace {

using testing_support::RawConnection;

// Builds one FastCGI record: version 1, the type, the id and content length big-endian, the
// padding length and a zero reserved byte, then the content and zero padding. Content must be
// shorter than 65536 bytes.
std::string record(uint8_t type, const std::string& content, uint16_t id = 1,
                   uint8_t padding = 0) {
  std::string out;
  out += static_cast<char>(1);
  out += static_cast<char>(type);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += static_cast<char>(padding);
  out += '\0';
  return out + content + std::string(padding, '\0');
}

// The 8-byte BEGIN_REQUEST content holds the role in two bytes (high byte zero, so roles up to
// 255), with flags and reserved bytes zero.
std::string begin(uint8_t role = 1, uint16_t id = 1) {
  return record(1, std::string("\0", 1) + static_cast<char>(role) + std::string(6, '\0'), id);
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

RequestHead check(const std::string& bytes) {
  return checkRequestHead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FastCgiGuardTest, SoundHeadsAndEveryCutOfThem) {
  const std::string heads[] = {
      RawConnection::beginAndParams({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/x?getStatus"}}),
      RawConnection::beginAndParams({{"HTTP_COOKIE", std::string(40000, 'c')}}),
      begin() + record(4, longPair("A", 3, "abc"), 1, 5) + record(4, ""),
      // Pairs may span records; padding is skipped.
      begin() + record(4, std::string("\x01\x03" "Ab", 4), 1, 7) + record(4, "cd") + record(4, ""),
      begin() + record(4, ""),
  };
  for (const auto& head : heads) {
    EXPECT_EQ(RequestHead::kComplete, check(head)) << head.size();
    // Bytes after the empty PARAMS record are never looked at.
    EXPECT_EQ(RequestHead::kComplete, check(head + "anything after")) << head.size();
    // Every proper prefix, the empty one included, must wait for more. ASSERT stops at the first
    // wrong cut rather than reporting thousands.
    for (size_t n = 0; n < head.size(); ++n) {
      ASSERT_EQ(RequestHead::kIncomplete, check(head.substr(0, n))) << n << " of " << head.size();
    }
  }
}

TEST(FastCgiGuardTest, RefusedHeads) {
  const struct {
    const char* name;
    std::string bytes;
  } errors[] = {
      // 29 bytes that make libfcgi's allocation assert.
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
      {"management record", begin(1, 0)},
      {"authorizer role", begin(2) + record(4, "")},
      {"BEGIN_REQUEST of another length", record(1, std::string(9, '\x01'))},
      {"parameters of another request", begin() + record(4, "", 2)},
      {"body before the parameters end", begin() + record(5, "")},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(RequestHead::kRefused, check(e.bytes)) << e.name;
  }
}

}  // namespace
