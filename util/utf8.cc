// UTF-8 decoding (see utf8.h).
#include "util/utf8.h"

bool decodeUtf8(const std::string& text, size_t* at, uint32_t* code) {
  const unsigned char first = static_cast<unsigned char>(text[*at]);
  size_t length;
  uint32_t value;
  uint32_t least;
  if (first < 0x80) {
    *code = first;
    ++*at;
    return true;
  } else if (first >= 0xC2 && first <= 0xDF) {
    // 0xC0 and 0xC1 could only start overlong forms, so they fall to the failure branch; least is
    // the smallest code point that this length may encode.
    length = 2, value = first & 0x1F, least = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, value = first & 0x0F, least = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, value = first & 0x07, least = 0x10000;
  } else {
    ++*at;
    return false;
  }
  // A sequence cut short by the end of the text fails here, before any byte past the end is read.
  if (*at + length > text.size()) {
    ++*at;
    return false;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return false;
    }
    // Each continuation byte adds six bits: for C3 A9, (0x03 << 6) | 0x29 gives 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // F4 90 80 80 decodes to 0x110000 and fails here, and so do surrogates and overlong forms.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*at;
    return false;
  }
  *code = value;
  *at += length;
  return true;
}
