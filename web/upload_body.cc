// Upload bodies (see upload_body.h).
#include "web/upload_body.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/base64.h"
#include "util/log.h"
#include "util/text.h"

namespace {

const char kBase64Marker[] = ";base64,";
// "<reponse>" in both is no typo to fix: callers match the texts as they are.
const char kBase64FileError[] = "<reponse>Base64 file error</response>\n";
const char kCatchFileError[] = "<reponse>Error Catch - file error</response>\n";
const char kBodyTooLong[] = "<response>false</response>";

// Splits the decoded upload into lines and drops every control character, so a
// file sent with "\r\n" line ends is stored with "\n".
std::string cleanLines(const std::string& decoded) {
  std::string value;
  for (const std::string& line : splitLines(decoded)) {
    for (char c : line) {
      if (!isControlByte(c)) value += c;
    }
    value += '\n';
  }
  return value;
}

}  // namespace

size_t MemoryBody::read(char* buffer, size_t size) {
  const size_t count = std::min(size, bytes_.size() - offset_);
  std::memcpy(buffer, bytes_.data() + offset_, count);
  offset_ += count;
  return count;
}

bool readUploadValue(BodyReader& body, std::string* value, std::string* refusal) {
  // Step 1: one body of at most kBodyLimit bytes. A read may stop at a record
  // boundary, so keep reading until the limit or the end of the body.
  std::string buffer(kBodyLimit, '\0');
  size_t total = 0;
  while (total < kBodyLimit) {
    size_t got = body.read(&buffer[total], kBodyLimit - total);
    if (got == 0) break;
    total += got;
  }
  // A longer body is refused whole: its cut would be stored as the file.
  char beyond = 0;
  if (total == kBodyLimit && body.read(&beyond, 1) != 0) {
    DIAG_LOG(kLogFailure, "Upload refused: the body is longer than %zu bytes", kBodyLimit);
    *refusal = kBodyTooLong;
    return false;
  }
  buffer.resize(std::strlen(buffer.c_str()));

  // Step 2: whatever precedes the marker (a form field name, "data:text/plain")
  // is ignored.
  const std::string text = percentDecode(buffer);
  size_t marker = text.find(kBase64Marker);
  if (marker == std::string::npos) {
    DIAG_LOG(kLogFailure, "Upload file error");
    *refusal = kBase64FileError;
    return false;
  }

  // Step 3: decode; whatever throws becomes the error answer.
  try {
    const std::string encoded = text.c_str() + marker + std::strlen(kBase64Marker);
    *value = cleanLines(Base64Codec::base64Decode(encoded, false));
    return true;
  } catch (...) {
    DIAG_LOG(kLogFailure, "Upload file error");
    *refusal = kCatchFileError;
    return false;
  }
}

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The two characters after "%" are read as with sscanf("%x"); without a
      // hexadecimal digit nothing is appended. They are skipped either way.
      char hex[3] = {0, 0, 0};
      size_t taken = 0;
      while (taken < 2 && i + 1 + taken < text.size()) {
        hex[taken] = text[i + 1 + taken];
        ++taken;
      }
      unsigned int number = 0;
      if (std::sscanf(hex, "%x", &number) == 1) out += static_cast<char>(number & 0xFF);
      i += taken;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
