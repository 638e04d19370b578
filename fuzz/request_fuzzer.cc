// Fuzzes one web request end to end without FastCGI: URI text to query pairs,
// name echoes, the dispatcher, and for POSTs the upload body (percent decoding,
// the ";base64," cut, base64 decoding, line cleaning). Input layout: the first
// byte picks the method, the URI runs to the first "\n", the rest is the body.
//
// Keys that start a broker or a password tool are left out: a fuzzer must not
// spawn processes, and those actions are covered by the tests with real tools.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/isolated_manager.h"
#include "web/web_control.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "request_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"POST", "GET", nullptr, "post"};
  const char* method = kMethods[data[0] % 4];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t lineEnd = rest.find('\n');
  // The URI reaches the daemon as a C string: it ends at the first NUL.
  const std::string uriBytes = rest.substr(0, lineEnd);
  const std::string uri(uriBytes.c_str());
  const std::string body = lineEnd == std::string::npos ? std::string() : rest.substr(lineEnd + 1);
  if (fuzz_support::startsAProcess(uri)) return -1;

  fuzz_support::quietLog();
  BrokerManager manager(fuzz_support::isolated());
  MemoryBody reader(body);
  bool withUri = (data[0] & 0x80) == 0;
  std::string response = handleRequest(manager, method, withUri ? uri.c_str() : nullptr, reader);
  require(response.compare(0, strlen(kResponseHeader), kResponseHeader) == 0,
          "response without its header block");
  require(!manager.isBrokerRunning(), "a request started the broker");

  std::string decoded = percentDecode(body);
  require(decoded.size() <= body.size(), "percent decoding grew the text");

  fuzz_support::quietLog();
  return 0;
}
