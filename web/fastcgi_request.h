// One FastCGI request read off a connection's bytes as they come, each record
// checked before anything is taken or allocated from its lengths: a
// BEGIN_REQUEST for the responder role, PARAMS records of the same request up to
// the empty one, STDIN records of the same request up to the empty one. Any
// other record (management records, other request ids, other types) refuses the
// request. The FastCGI thread owns one per connection.
#ifndef QEV_WEB_FASTCGI_REQUEST_H_
#define QEV_WEB_FASTCGI_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <string>

// All parameters of one request together (nginx sends a few KiB at most).
inline constexpr size_t kParamsLimit = 64 * 1024;

class FastcgiRequest {
 public:
  enum class Progress {
    kMore,      // sound so far; more bytes are needed
    kComplete,  // the whole request is there and sound
    kRefused,   // not a request this daemon serves, or beyond the limits
  };

  // The body is kept up to `bodyKept` bytes. A longer one can only be refused
  // whole, so the request is complete with those bytes: the rest is never read
  // as this request's and the connection is not kept.
  explicit FastcgiRequest(size_t bodyKept) : bodyKept_(bodyKept) {}

  // Takes bytes of the connection in order. Stops at the end of the request:
  // *used tells how many bytes were taken (the rest belongs to the next
  // request of a kept connection). Once kComplete or kRefused, takes no more.
  Progress take(const uint8_t* data, size_t size, size_t* used);

  Progress progress() const { return progress_; }
  // For the log: why the request was refused, or what it was waiting for.
  const char* why() const;
  // Anything at all has come.
  bool started() const { return started_; }

  uint16_t id() const { return id_; }
  bool keepConnection() const { return keep_ && !bodyCut_; }
  // The body went on past `bodyKept` bytes.
  bool bodyCut() const { return bodyCut_; }
  // The parameter stream, whole pairs only once complete (see forEachPair).
  const std::string& params() const { return params_; }
  // The first `bodyKept` bytes of the body.
  const std::string& body() const { return body_; }

 private:
  enum class Phase { kBegin, kParams, kStdin };

  Progress refuse(const char* why);
  Progress checkHeader();
  void takeContent(const uint8_t* data, size_t size);
  Progress endOfRecord();

  const size_t bodyKept_;
  Progress progress_ = Progress::kMore;
  Phase phase_ = Phase::kBegin;
  const char* refusal_ = "";
  bool started_ = false;
  uint8_t header_[8] = {};
  size_t headerHave_ = 0;
  size_t contentLeft_ = 0;
  size_t paddingLeft_ = 0;
  uint16_t contentLength_ = 0;
  uint8_t begin_[8] = {};
  size_t beginHave_ = 0;
  uint16_t id_ = 0;
  bool keep_ = false;
  std::string params_;
  size_t pairsEnd_ = 0;  // end of the last whole pair of params_
  std::string body_;
  bool bodyCut_ = false;
};

#endif  // QEV_WEB_FASTCGI_REQUEST_H_
