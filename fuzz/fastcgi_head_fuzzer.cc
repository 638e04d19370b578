// Fuzzes the FastCGI record check that runs before libfcgi reads a connection:
// whatever the bytes, the check ends without a fault, and a head it accepts is
// never refused when cut (a cut head can only be waiting for more).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "web/fastcgi_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RequestHead head = checkRequestHead(data, size);
  if (head == RequestHead::kComplete) {
    for (size_t cut : {size / 2, size - 1}) {
      if (checkRequestHead(data, cut) == RequestHead::kRefused) {
        fprintf(stderr, "fastcgi_head_fuzzer: a cut of an accepted head is refused\n");
        abort();
      }
    }
  }
  return 0;
}
