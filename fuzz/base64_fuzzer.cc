// Fuzzes the base64 codec: arbitrary text must decode or fail with one of the two
// documented exceptions, and any bytes must survive an encode/decode round trip
// in both alphabets.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "util/base64.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "base64_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  for (bool removeLineFeeds : {false, true}) {
    try {
      std::string decoded = Base64Codec::base64Decode(bytes, removeLineFeeds);
      require(decoded.size() <= (size / 4 + 1) * 3, "decoded more bytes than the text holds");
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
  }

  for (bool urlSafe : {false, true}) {
    std::string text = Base64Codec::base64Encode(bytes, urlSafe);
    require(text.size() == 4 * ((size + 2) / 3), "encoded length");
    require(Base64Codec::base64Decode(text) == bytes, "round trip");
  }
  return 0;
}
