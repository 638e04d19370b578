// Bodies for the upload keys as a browser posts them: a file as a base64 data
// URI, and the "%2B" escaping a form body needs so that "+" does not arrive as
// a space.
#ifndef QEV_TESTING_UPLOAD_BODY_H_
#define QEV_TESTING_UPLOAD_BODY_H_

#include <string>

#include "util/base64.h"

namespace testing_support {

inline std::string dataUri(const std::string& text) {
  return "data:text/plain;base64," + Base64Codec::base64Encode(text);
}

// "%2B" for every "+", as a client must send a posted data URI.
inline std::string escapePlus(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '+' ? std::string("%2B") : std::string(1, c);
  return out;
}

}  // namespace testing_support

#endif  // QEV_TESTING_UPLOAD_BODY_H_
