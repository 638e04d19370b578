// XML element text (see xml.h). Each element is built in one allocation: the
// status answers are assembled on every request.
#include "util/xml.h"

#include <charconv>
#include <cstring>

#include "util/text.h"

namespace {

// Sizes the whole element first and then writes it in place: the name twice, the content, and five
// fixed characters. For name "n" and content "-1" that is 2 + 2 + 5 = 9 bytes, "<n>-1</n>".
void appendElement(std::string* out, std::string_view name, const char* text, size_t length) {
  const size_t size = 2 * name.size() + length + 5;
  const size_t at = out->size();
  out->resize(at + size);
  char* p = &(*out)[at];
  *p++ = '<';
  // memcpy returns its destination, so adding the length leaves p just past the copied bytes.
  p = static_cast<char*>(std::memcpy(p, name.data(), name.size())) + name.size();
  *p++ = '>';
  p = static_cast<char*>(std::memcpy(p, text, length)) + length;
  *p++ = '<';
  *p++ = '/';
  p = static_cast<char*>(std::memcpy(p, name.data(), name.size())) + name.size();
  *p = '>';
}

}  // namespace

void appendXmlTextElement(std::string* out, std::string_view name, const std::string& text) {
  appendElement(out, name, text.data(), text.size());
}

void appendXmlIntElement(std::string* out, std::string_view name, int64_t value) {
  // 24 bytes hold the longest int64 text, which is the minimum's 19 digits plus a sign.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  appendElement(out, name, digits, static_cast<size_t>(end - digits));
}

void appendXmlBoolElement(std::string* out, std::string_view name, bool value) {
  // These lengths must match the two strings that boolText returns.
  appendElement(out, name, boolText(value), value ? 4 : 5);
}

std::string xmlIntElement(std::string_view name, int64_t value) {
  std::string out;
  appendXmlIntElement(&out, name, value);
  return out;
}

std::string xmlTextElement(std::string_view name, const std::string& text) {
  std::string out;
  appendXmlTextElement(&out, name, text);
  return out;
}

std::string xmlBoolElement(std::string_view name, bool value) {
  std::string out;
  appendXmlBoolElement(&out, name, value);
  return out;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string escapeXmlText(const std::string& text) {
  std::string out;
  // The output is never shorter than the input, because each byte is either kept or replaced by a
  // longer text.
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    switch (c) {
      case '&': out += "&amp;"; ++at; continue;
      case '<': out += "&lt;"; ++at; continue;
      case '>': out += "&gt;"; ++at; continue;
      default: break;
    }
    const size_t start = at;
    uint32_t code;
    // On failure decodeUtf8 has moved at on by one byte. The replacement then stands for that byte
    // alone, and the next byte is tried afresh: "\xC3(" gives U+FFFD and then "(".
    const bool allowed = decodeUtf8(text, &at, &code) &&
                         (code >= 0x20 || code == 0x9 || code == 0xA || code == 0xD) &&
                         code != 0xFFFE && code != 0xFFFF;
    if (allowed) {
      out.append(text, start, at - start);
    } else {
      // U+FFFD written as its three UTF-8 bytes.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}
