// One FastCGI request off a connection's bytes (see fastcgi_request.h).
#include "web/fastcgi_request.h"

#include <algorithm>
#include <string_view>

#include "web/fastcgi_record.h"

namespace {

// Moves *pos past each name-value pair of `stream` that has fully come. False
// as soon as a length is beyond the limit, before waiting for its bytes.
bool pairsWithinLimit(std::string_view stream, size_t* pos) {
  // An incomplete length or pair breaks out with *pos still at that pair's start, so the next call
  // reads it again once more bytes have come.
  while (*pos < stream.size()) {
    uint32_t nameLength = 0, valueLength = 0;
    const size_t nameBytes = fastcgi::readPairLength(stream, *pos, &nameLength);
    if (nameBytes == 0) break;
    // A name length is refused as soon as it is read, before the value length or any of the name's
    // bytes arrive.
    if (nameLength > kParamsLimit) return false;
    const size_t valueBytes = fastcgi::readPairLength(stream, *pos + nameBytes, &valueLength);
    if (valueBytes == 0) break;
    if (valueLength > kParamsLimit || nameLength + valueLength > kParamsLimit) return false;
    const size_t next = *pos + nameBytes + valueBytes + nameLength + valueLength;
    if (next > stream.size()) break;
    *pos = next;
  }
  return true;
}

}  // namespace

FastcgiRequest::Progress FastcgiRequest::take(const uint8_t* data, size_t size, size_t* used) {
  size_t pos = 0;
  if (size > 0) started_ = true;
  while (progress_ == Progress::kMore && pos < size) {
    if (headerHave_ < fastcgi::kHeaderSize) {
      const size_t n = std::min(fastcgi::kHeaderSize - headerHave_, size - pos);
      std::copy(data + pos, data + pos + n, header_ + headerHave_);
      headerHave_ += n;
      pos += n;
      // checkHeader yields only kMore or kRefused. A refused header stops the loop here, with its
      // bytes counted in *used.
      if (headerHave_ == fastcgi::kHeaderSize && checkHeader() != Progress::kMore) break;
    } else if (contentLeft_ > 0) {
      const size_t n = std::min(contentLeft_, size - pos);
      takeContent(data + pos, n);
      contentLeft_ -= n;
      pos += n;
      // Only a body passing bodyKept completes the request mid-record. Stopping here leaves the
      // rest of that record, and the empty one, out of *used.
      if (progress_ != Progress::kMore) break;
    } else {
      const size_t n = std::min(paddingLeft_, size - pos);
      paddingLeft_ -= n;
      pos += n;
    }
    // This is checked after each step, so a record with neither content nor padding ends right
    // after its header. The padding branch therefore never runs with nothing left.
    if (headerHave_ == fastcgi::kHeaderSize && contentLeft_ == 0 && paddingLeft_ == 0) {
      endOfRecord();
    }
  }
  *used = pos;
  return progress_;
}

const char* FastcgiRequest::why() const {
  if (progress_ == Progress::kRefused) return refusal_;
  switch (phase_) {
    case Phase::kBegin:
      // A client cut off partway through its BEGIN_REQUEST is logged as late with its parameters;
      // one that sent nothing is late with its request.
      return started_ ? "did not send its parameters in time" : "did not send its request in time";
    case Phase::kParams:
      return "did not send its parameters in time";
    case Phase::kStdin:
      return "did not send its body in time";
  }
  return "";
}

FastcgiRequest::Progress FastcgiRequest::refuse(const char* why) {
  refusal_ = why;
  progress_ = Progress::kRefused;
  return progress_;
}

// Every record is checked on its header, before its content is read.
FastcgiRequest::Progress FastcgiRequest::checkHeader() {
  const fastcgi::RecordHeader header = fastcgi::readHeader(header_);
  if (header.version != fastcgi::kVersion) return refuse("sent bytes that are not FastCGI records");
  contentLength_ = header.contentLength;
  contentLeft_ = header.contentLength;
  paddingLeft_ = header.paddingLength;
  switch (phase_) {
    case Phase::kBegin:
      // Request id 0 is for management records, which no web server of ours sends.
      if (header.type != fastcgi::kBeginRequest || header.requestId == 0 ||
          header.contentLength != 8) {
        return refuse("sent records this daemon does not accept");
      }
      id_ = header.requestId;
      return progress_;
    case Phase::kParams:
      if (header.type != fastcgi::kParams || header.requestId != id_) {
        return refuse("sent records this daemon does not accept");
      }
      // The running total is checked on each header. For example, 40000 bytes and then a record of
      // 30000 come to 70000, past 65536, so the second record is refused before any of its bytes
      // are taken.
      if (params_.size() + header.contentLength > kParamsLimit) {
        return refuse("sent parameters beyond the limit");
      }
      return progress_;
    case Phase::kStdin:
      if (header.type != fastcgi::kStdin || header.requestId != id_) {
        return refuse("sent records this daemon does not accept");
      }
      return progress_;
  }
  return progress_;
}

void FastcgiRequest::takeContent(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  switch (phase_) {
    case Phase::kBegin:
      std::copy(data, data + size, begin_ + beginHave_);
      beginHave_ += size;
      break;
    case Phase::kParams:
      params_.append(text, size);
      if (!pairsWithinLimit(params_, &pairsEnd_)) refuse("sent parameters beyond the limit");
      break;
    case Phase::kStdin:
      // body_ never grows past bodyKept_, so the difference cannot wrap. With bodyKept 100, a
      // 90-byte record is kept whole; of a following 60-byte record only 10 bytes are kept, and
      // the request is complete.
      if (size > bodyKept_ - body_.size()) {
        body_.append(text, bodyKept_ - body_.size());
        bodyCut_ = true;
        progress_ = Progress::kComplete;
      } else {
        body_.append(text, size);
      }
      break;
  }
}

FastcgiRequest::Progress FastcgiRequest::endOfRecord() {
  headerHave_ = 0;
  switch (phase_) {
    case Phase::kBegin:
      // The role is the first two content bytes, big-endian, and the flags byte follows them.
      if ((begin_[0] << 8 | begin_[1]) != fastcgi::kResponderRole) {
        return refuse("sent records this daemon does not accept");
      }
      keep_ = (begin_[2] & fastcgi::kKeepConnection) != 0;
      phase_ = Phase::kParams;
      break;
    case Phase::kParams:
      if (contentLength_ == 0) {
        // An empty PARAMS record ends the stream, which must end on a pair boundary. After lengths
        // 5 and 5 with only 2 bytes, pairsEnd_ is 0 against 4 bytes, so the request is refused.
        if (pairsEnd_ != params_.size()) return refuse("sent parameters that are not whole pairs");
        phase_ = Phase::kStdin;
      }
      break;
    case Phase::kStdin:
      // Only the empty STDIN record completes a body that stayed within bodyKept.
      if (contentLength_ == 0) progress_ = Progress::kComplete;
      break;
  }
  return progress_;
}
