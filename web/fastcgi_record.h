// FastCGI records as the web server and this daemon exchange them: the record
// header, the name-value pairs of the parameter stream, and the records of an
// answer. Pure functions on bytes; the intake (fastcgi_intake.h) uses them on
// the FastCGI thread.
#ifndef QEV_WEB_FASTCGI_RECORD_H_
#define QEV_WEB_FASTCGI_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fastcgi {

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kBeginRequest = 1;
inline constexpr uint8_t kEndRequest = 3;
inline constexpr uint8_t kParams = 4;
inline constexpr uint8_t kStdin = 5;
inline constexpr uint8_t kStdout = 6;
inline constexpr uint16_t kResponderRole = 1;
inline constexpr uint8_t kKeepConnection = 1;  // BEGIN_REQUEST flag
inline constexpr size_t kMaxContent = 65535;

struct RecordHeader {
  uint8_t version;
  uint8_t type;
  uint16_t requestId;
  uint16_t contentLength;
  uint8_t paddingLength;
};

// The header in the first kHeaderSize bytes of `bytes`.
RecordHeader readHeader(const uint8_t* bytes);

// One name or value length of a parameter stream at `pos`: one byte, or four
// with the top bit set. Returns the bytes it takes, 0 when they are not all there.
size_t readPairLength(std::string_view stream, size_t pos, uint32_t* length);

// Calls visit(name, value) for each name-value pair of a parameter stream, in
// order. False, having visited only the whole pairs before it, when a length
// runs past the end of the stream.
template <typename Visit>
bool forEachPair(std::string_view stream, Visit visit) {
  size_t pos = 0;
  while (pos < stream.size()) {
    uint32_t nameLength = 0, valueLength = 0;
    const size_t nameBytes = readPairLength(stream, pos, &nameLength);
    if (nameBytes == 0) return false;
    const size_t valueBytes = readPairLength(stream, pos + nameBytes, &valueLength);
    if (valueBytes == 0) return false;
    const size_t start = pos + nameBytes + valueBytes;
    if (nameLength > stream.size() - start || valueLength > stream.size() - start - nameLength) {
      return false;
    }
    visit(stream.substr(start, nameLength), stream.substr(start + nameLength, valueLength));
    pos = start + nameLength + valueLength;
  }
  return true;
}

// Appends the records of a whole answer to request `requestId`: the text as
// STDOUT records, the empty STDOUT record that ends the stream, and
// END_REQUEST (application status 0, request complete).
void appendAnswerRecords(std::string* out, uint16_t requestId, std::string_view text);

}  // namespace fastcgi

#endif  // QEV_WEB_FASTCGI_RECORD_H_
