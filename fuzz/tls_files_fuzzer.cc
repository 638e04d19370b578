// Fuzzes the checks of uploaded TLS files: any text, taken as a certificate
// upload, a key upload and both halves of a pair (split at the first NUL),
// must be refused or accepted without a crash, and an accepted certificate
// text must describe at least one certificate.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/tls_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A fixed clock, so an input behaves the same in every run.
  const time_t now = 1797000000;
  std::vector<CertificateInfo> found;
  if (checkCertificates(text, now, &found).empty() && found.empty()) {
    fprintf(stderr, "tls_files_fuzzer: accepted without a certificate\n");
    abort();
  }
  describeCertificates(text, now);
  checkPrivateKey(text);
  const size_t split = text.find('\0');
  if (split != std::string::npos) keyMatchesCertificate(text.substr(0, split), text.substr(split + 1));
  return 0;
}
