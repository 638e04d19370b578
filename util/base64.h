// Base64 (RFC 4648) for the web interface's downloads and uploads. Stateless;
// any thread.
#ifndef QEV_UTIL_BASE64_H_
#define QEV_UTIL_BASE64_H_

#include <cstddef>
#include <string>

class Base64Codec {
 public:
  // Standard alphabet with pad "=", or the URL-safe one ("-", "_") with pad ".".
  static std::string base64Encode(const unsigned char* data, size_t length, bool urlSafe = false);
  static std::string base64Encode(const std::string& bytes, bool urlSafe = false);

  // Decodes either alphabet (mixed too); pads optional, padded groups may follow
  // each other. With removeLineFeeds every "\n" is dropped first.
  // Throws std::runtime_error("Input is not valid base64-encoded data.") on an
  // invalid character, std::out_of_range when the length is 4k+1.
  static std::string base64Decode(const std::string& text, bool removeLineFeeds = false);
};

#endif  // QEV_UTIL_BASE64_H_
