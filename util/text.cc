// Shared text helpers (see text.h).
#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Calls `check` with each code point; the first reason it gives, or the UTF-8
// reason, ends the walk.
template <typename Check>
const char* firstRefusal(std::string_view text, Check check) {
  // Each successful decode moves at past one sequence, so the loop ends; the first undecodable
  // byte returns the UTF-8 reason without checking later code points.
  for (size_t at = 0; at < text.size();) {
    uint32_t code;
    if (!decodeUtf8(text, &at, &code)) return "is not UTF-8";
    if (const char* why = check(code)) return why;
  }
  return nullptr;
}

const char* brokerRefusal(uint32_t code) {
  if (isControlCharacter(code)) return "holds a control character";
  if (isNoncharacter(code)) return "holds a noncharacter";
  return nullptr;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text, bool* unterminated) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Each "\n" closes one line and at moves past it; a "\r" before it stays in the line.
  for (size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    lines.emplace_back(text.substr(at, end - at));
  }
  // Bytes after the last "\n" form an unterminated line: "a\nb" gives "a", "b" with open true,
  // while "\n" leaves at equal to the size and gives just "".
  const bool open = at < text.size();
  if (open) lines.emplace_back(text.substr(at));
  if (unterminated != nullptr) *unterminated = open;
  return lines;
}

std::vector<std::string> splitWords(std::string_view text, std::string_view blanks) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(blanks, at)) != std::string_view::npos) {
    // find_first_of returns npos for the last word, so min clamps end to the text's size.
    size_t end = std::min(text.find_first_of(blanks, at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

namespace {

// The digits from text[*at] on into *number with the sign given, *at moved
// past them. The magnitude is kept in 64 bits and the read stops as soon as it
// can no longer fit, so no run of digits overflows.
// The digits at text[*at] as an Int, negated when `negative`; *at moves past
// them. False for no digits or a value out of Int's range.
template <typename Int>
bool readDigits(std::string_view text, size_t* at, bool negative, Int* number) {
  // The largest magnitude the sign allows: for int32_t 2147483647, or 2147483648 when negative;
  // for a negative int64_t it is 2^63, which still fits uint64_t.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  const size_t first = *at;
  for (; *at < text.size() && isDigit(text[*at]); ++*at) {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Refuses the digit when magnitude * 10 + digit would pass limit, tested without multiplying:
    // for int32_t at 214748364 with digit 8, (2147483647 - 8) / 10 = 214748363 fails, while
    // negative (2147483648 - 8) / 10 = 214748364 lets -2147483648 through.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // No digits, as in "-" or "kB", fails without touching *number.
  if (*at == first) return false;
  // -(magnitude - 1) - 1 reaches the type's least value without overflowing.
  *number = negative && magnitude > 0 ? static_cast<Int>(-static_cast<int64_t>(magnitude - 1) - 1)
                                      : static_cast<Int>(magnitude);
  return true;
}

bool isStrtolSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

namespace {

template <typename Int>
bool parseLeading(std::string_view text, Int* number) {
  size_t at = 0;
  while (at < text.size() && isStrtolSpace(text[at])) ++at;
  bool negative = false;
  // A lone sign with no digits after it then fails in readDigits.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  return readDigits(text, &at, negative, number);
}

}  // namespace

bool parseLeadingInt32(std::string_view text, int32_t* number) { return parseLeading(text, number); }

bool parseLeadingInt64(std::string_view text, int64_t* number) { return parseLeading(text, number); }

bool parseInt32(std::string_view text, int32_t* number) {
  // Only "-" is taken as a sign; a "+" or a space is not a digit, so readDigits fails on it.
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  int32_t value;
  // Reads into a local so text with trailing bytes such as "1e3", where readDigits succeeds with 1
  // and stops at "e", leaves *number unchanged.
  if (!readDigits(text, &at, at == 1, &value) || at != text.size()) return false;
  *number = value;
  return true;
}

bool parseDigits(std::string_view text, size_t maxDigits, int32_t* number) {
  // The length check counts leading zeros as digits, and a "-" is refused here since parseInt32
  // would take it; with maxDigits 5, "65535" parses and "012345" fails.
  if (text.size() > maxDigits || (!text.empty() && text[0] == '-')) return false;
  return parseInt32(text, number);
}

bool decodeUtf8(std::string_view text, size_t* at, uint32_t* code) {
  // Reads text[*at] with no bound check, so callers must pass *at below text.size(), as
  // firstRefusal's loop does.
  const unsigned char first = static_cast<unsigned char>(text[*at]);
  size_t length;
  uint32_t value;
  uint32_t least;
  if (first < 0x80) {
    *code = first;
    ++*at;
    return true;
  } else if (first >= 0xC2 && first <= 0xDF) {
    length = 2, value = first & 0x1F, least = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, value = first & 0x0F, least = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, value = first & 0x07, least = 0x10000;
  } else {
    ++*at;
    return false;
  }
  // A sequence cut off by the text's end fails.
  if (*at + length > text.size()) {
    ++*at;
    return false;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[*at + i]);
    // Each following byte must be 10xxxxxx; its low six bits are appended, so "\xC3\xA9" gives
    // (0x03 << 6) | 0x29 = 0xE9.
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // least catches overlong forms ("\xE0\x80\x80" decodes to 0, below 0x800); the other tests
  // refuse surrogates and values past U+10FFFF, such as "\xF4\x90\x80\x80" = 0x110000.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    // Every failure moves one byte, so a caller can resume at the next byte.
    ++*at;
    return false;
  }
  *code = value;
  *at += length;
  return true;
}

bool isUtf8(std::string_view text) {
  return firstRefusal(text, [](uint32_t) -> const char* { return nullptr; }) == nullptr;
}

bool isControlCharacter(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

bool isNoncharacter(uint32_t code) {
  // The mask drops the lowest bit, so U+xFFFE and U+xFFFF in every plane match: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  return (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
}

bool isFormatCharacter(uint32_t code) {
  // The format controls (general category Cf) of Unicode 15, and U+2028/U+2029.
  static const struct {
    uint32_t low;
    uint32_t high;
  } kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // Linear scan; ranges are inclusive at both ends, so a single code point is listed with equal
  // low and high.
  for (const auto& range : kRanges) {
    if (code >= range.low && code <= range.high) return true;
  }
  return false;
}

std::string_view firstWord(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !isSpaceByte(line[end])) ++end;
  return line.substr(0, end);
}

bool hasControlByte(std::string_view text) {
  for (char c : text) {
    // A byte of 0x80 or above never counts, since isControlByte compares it unsigned.
    if (isControlByte(c)) return true;
  }
  return false;
}

const char* refusedBrokerText(std::string_view text) { return firstRefusal(text, brokerRefusal); }

const char* refusedNameText(std::string_view text) {
  return firstRefusal(text, [](uint32_t code) -> const char* {
    // For each code point the broker's reasons are tried before the format check.
    if (const char* why = brokerRefusal(code)) return why;
    return isFormatCharacter(code) ? "holds an invisible formatting character" : nullptr;
  });
}

std::string withoutMarkedBlock(std::string_view text, std::string_view opener,
                               std::string_view otherOpener) {
  std::string out;
  bool inBlock = false;
  bool afterBlock = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // end takes in the "\n", so kept lines reach out with their line ends.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // An opener met inside a block is just another dropped line.
    if (!inBlock && (bare == opener || bare == otherOpener)) {
      inBlock = true;
      continue;
    }
    if (inBlock) {
      // The closing "# ---" line is dropped with the block; a line shorter than five bytes
      // compares unequal.
      if (bare.compare(0, 5, "# ---") == 0) {
        inBlock = false;
        afterBlock = true;
      }
      continue;
    }
    // Only an empty line right after the block is dropped; any other line clears afterBlock. If
    // the text ends inside a block, everything from the opener on is dropped.
    if (afterBlock && bare.empty()) {
      afterBlock = false;
      continue;
    }
    afterBlock = false;
    out += line;
  }
  return out;
}
