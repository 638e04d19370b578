// FastCGI records (see fastcgi_record.h).
#include "web/fastcgi_record.h"

namespace fastcgi {

namespace {

// Writes the eight header bytes big-endian. Only the low 16 bits of contentLength are written, so
// it must be at most kMaxContent.
void appendHeader(std::string* out, uint8_t type, uint16_t requestId, size_t contentLength) {
  const char header[kHeaderSize] = {
      static_cast<char>(kVersion),
      static_cast<char>(type),
      static_cast<char>(requestId >> 8),
      static_cast<char>(requestId & 0xFF),
      static_cast<char>(contentLength >> 8),
      static_cast<char>(contentLength & 0xFF),
      0,  // no padding
      0,
  };
  out->append(header, kHeaderSize);
}

}  // namespace

RecordHeader readHeader(const uint8_t* bytes) {
  return RecordHeader{bytes[0], bytes[1], static_cast<uint16_t>(bytes[2] << 8 | bytes[3]),
                      static_cast<uint16_t>(bytes[4] << 8 | bytes[5]), bytes[6]};
}

// For example, 0x05 gives 5 in one byte, and 0x80 0x00 0x01 0x2C gives 300 in four, with the top
// bit cleared. A pos at the end, or fewer than four bytes for a long length, returns 0 and leaves
// *length unchanged.
size_t readPairLength(std::string_view stream, size_t pos, uint32_t* length) {
  if (pos >= stream.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(stream[i])); };
  if ((byte(pos) & 0x80) == 0) {
    *length = byte(pos);
    return 1;
  }
  if (stream.size() - pos < 4) return 0;
  *length = (byte(pos) & 0x7F) << 24 | byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
  return 4;
}

void appendAnswerRecords(std::string* out, uint16_t requestId, std::string_view text) {
  // Rounds up: 200000 bytes take 4 records, three full ones and one of 3395. Empty text takes
  // none, and the loop below does not run.
  const size_t records = (text.size() + kMaxContent - 1) / kMaxContent;
  // The 3 extra header sizes cover the empty STDOUT header, the END_REQUEST header and its 8-byte
  // body.
  out->reserve(out->size() + text.size() + (records + 3) * kHeaderSize);
  for (size_t pos = 0; pos < text.size(); pos += kMaxContent) {
    const std::string_view piece = text.substr(pos, kMaxContent);
    appendHeader(out, kStdout, requestId, piece.size());
    out->append(piece.data(), piece.size());
  }
  appendHeader(out, kStdout, requestId, 0);
  appendHeader(out, kEndRequest, requestId, 8);
  // Application status 0, FCGI_REQUEST_COMPLETE, three reserved bytes.
  out->append(8, '\0');
}

}  // namespace fastcgi
