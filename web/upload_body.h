// The body of an upload: a pair without "=" in a POST takes its value from the
// request body, a base64 data URI (possibly a percent-encoded form field). Pure
// functions; the FastCGI thread calls them through the per-request logic.
#ifndef QEV_WEB_UPLOAD_BODY_H_
#define QEV_WEB_UPLOAD_BODY_H_

#include <cstddef>
#include <string>

// Largest upload body; a longer one is refused whole.
inline constexpr size_t kBodyLimit = 102400;

// Source of a request body. read() returns the number of bytes stored (0 at end).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual size_t read(char* buffer, size_t size) = 0;
};

// A body held in memory, handed out in order.
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(const std::string& bytes) : bytes_(bytes) {}
  size_t read(char* buffer, size_t size) override;

 private:
  const std::string& bytes_;
  size_t offset_ = 0;
};

// The value of a value-less pair of a POST: reads the body (at most kBodyLimit
// bytes), unwraps the base64 data URI and decodes it into *value, lines ending in
// "\n". False, logged, with the error answer in *refusal when the body is longer
// than kBodyLimit, holds no data URI or its base64 does not decode.
bool readUploadValue(BodyReader& body, std::string* value, std::string* refusal);

// "%xx" escapes and "+" to space, for upload bodies.
std::string percentDecode(const std::string& text);

#endif  // QEV_WEB_UPLOAD_BODY_H_
