// Fuzzes whole requests as they come off the FastCGI socket: records of any type
// and length (management records, other request ids, padding, the body), read
// in pieces whose size the first byte picks, then a complete request through
// the per-request logic. Whatever the bytes, nothing faults, every way of
// splitting the reads gives the same request, and the answer starts with its
// header block (or is the refusal). Keys that start a process are left out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/isolated_manager.h"
#include "web/fastcgi_record.h"
#include "web/fastcgi_request.h"
#include "web/web_control.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "fastcgi_request_fuzzer: %s\n", what);
    abort();
  }
}

// The request read in pieces of `piece` bytes; *used counts what it took.
FastcgiRequest::Progress takeInPieces(FastcgiRequest& request, const uint8_t* data, size_t size,
                                      size_t piece, size_t* used) {
  *used = 0;
  FastcgiRequest::Progress progress = FastcgiRequest::Progress::kMore;
  while (*used < size && progress == FastcgiRequest::Progress::kMore) {
    const size_t n = std::min(piece, size - *used);
    size_t taken = 0;
    progress = request.take(data + *used, n, &taken);
    require(taken <= n, "took more than it was given");
    *used += taken;
    if (taken < n) break;
  }
  return progress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const bool strict = (data[0] & 0x80) != 0;
  ++data;
  --size;

  FastcgiRequest whole(kBodyLimit + 1);
  size_t wholeUsed = 0;
  const FastcgiRequest::Progress progress = whole.take(data, size, &wholeUsed);
  FastcgiRequest split(kBodyLimit + 1);
  size_t splitUsed = 0;
  require(takeInPieces(split, data, size, piece, &splitUsed) == progress, "split changed progress");
  if (progress == FastcgiRequest::Progress::kRefused) return 0;
  require(wholeUsed == splitUsed, "split changed what was taken");
  require(whole.params() == split.params() && whole.body() == split.body(),
          "split changed the request");
  require(whole.body().size() <= kBodyLimit + 1, "body kept past its bound");
  if (progress != FastcgiRequest::Progress::kComplete) return 0;
  require(whole.params().size() <= kParamsLimit, "parameters past their bound");

  std::string uri;
  const bool pairs = fastcgi::forEachPair(whole.params(), [&](std::string_view n, std::string_view v) {
    if (n == "REQUEST_URI" && uri.empty()) uri.assign(v.data(), v.size());
  });
  require(pairs, "a complete request with a broken parameter stream");
  if (fuzz_support::startsAProcess(std::string(uri.c_str()))) return -1;

  fuzz_support::quietLog();
  BrokerManager manager(fuzz_support::isolated());
  const std::string answer = answerFastcgiRequest(manager, whole, strict);
  require(answer.compare(0, strlen(kResponseHeader), kResponseHeader) == 0 ||
              answer.rfind("Status: 403 Forbidden\r\n", 0) == 0,
          "answer without its header block");
  require(!manager.isBrokerRunning(), "a request started the broker");
  std::string records;
  fastcgi::appendAnswerRecords(&records, whole.id(), answer);
  require(records.size() >= answer.size() + 3 * fastcgi::kHeaderSize, "answer records too short");
  fuzz_support::quietLog();
  return 0;
}
