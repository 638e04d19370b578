// Base64 codec (see base64.h). The decoder is deliberately lenient about
// alphabets and pads, because uploads come from browsers that may use either.
#include "util/base64.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

// Indexed by the URL-safe flag.
constexpr const char* kAlphabets[2] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};
constexpr char kPads[2] = {'=', '.'};

constexpr int kInvalid = -1;

// One table for both alphabets, so a text that mixes them decodes as well.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  for (int& value : table) value = kInvalid;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabets[0][i])] = i;
    table[static_cast<unsigned char>(kAlphabets[1][i])] = i;
  }
  return table;
}
constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

unsigned decodeValue(char c) {
  int value = kDecodeTable[static_cast<unsigned char>(c)];
  if (value == kInvalid) throw std::runtime_error("Input is not valid base64-encoded data.");
  return static_cast<unsigned>(value);
}

bool isPad(char c) { return c == kPads[0] || c == kPads[1]; }

}  // namespace

std::string Base64Codec::base64Encode(const unsigned char* data, size_t length, bool urlSafe) {
  const char* alphabet = kAlphabets[urlSafe ? 1 : 0];
  const char pad = kPads[urlSafe ? 1 : 0];
  std::string text;
  text.reserve(4 * ((length + 2) / 3));
  for (size_t i = 0; i < length; i += 3) {
    unsigned b0 = data[i];
    text += alphabet[b0 >> 2];
    if (i + 1 < length) {
      unsigned b1 = data[i + 1];
      text += alphabet[((b0 & 3) << 4) + (b1 >> 4)];
      if (i + 2 < length) {
        unsigned b2 = data[i + 2];
        text += alphabet[((b1 & 15) << 2) + (b2 >> 6)];
        text += alphabet[b2 & 63];
      } else {
        text += alphabet[(b1 & 15) << 2];
        text += pad;
      }
    } else {
      text += alphabet[(b0 & 3) << 4];
      text += pad;
      text += pad;
    }
  }
  return text;
}

std::string Base64Codec::base64Encode(const std::string& bytes, bool urlSafe) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), urlSafe);
}

std::string Base64Codec::base64Decode(const std::string& text, bool removeLineFeeds) {
  if (text.empty()) return {};
  if (removeLineFeeds) {
    std::string joined = text;
    joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
    return base64Decode(joined, false);
  }

  const size_t length = text.size();
  std::string bytes;
  bytes.reserve(length / 4 * 3);
  for (size_t p = 0; p < length; p += 4) {
    // The second character is read first: a lone last character is a
    // truncated text and fails as out of range, whatever it is.
    unsigned val1 = decodeValue(text.at(p + 1));
    unsigned val0 = decodeValue(text.at(p));
    bytes += static_cast<char>(((val0 << 2) + ((val1 >> 4) & 3)) & 255);
    if (p + 2 < length && !isPad(text.at(p + 2))) {
      unsigned val2 = decodeValue(text.at(p + 2));
      bytes += static_cast<char>(((val1 << 4) + ((val2 >> 2) & 15)) & 255);
      if (p + 3 < length && !isPad(text.at(p + 3))) {
        unsigned val3 = decodeValue(text.at(p + 3));
        bytes += static_cast<char>((((val2 << 6) & 255) + val3) & 255);
      }
    }
  }
  return bytes;
}
