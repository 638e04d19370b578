// A test certificate authority made by the openssl command: a self-signed CA
// and the certificates it signs (servers for 127.0.0.1, clients), for the TLS
// tests of the bridge and of the broker's own TLS listener.
#ifndef QEV_TESTING_TEST_CA_H_
#define QEV_TESTING_TEST_CA_H_

#include <string>

#include "testing/test_support.h"

namespace testing_support {

struct TestCa {
  // Writes <name>.key and <name>.crt (CN=<name>, EC P-256, valid 2 days) into `dir`.
  TestCa(const TempDir& dir, const std::string& name);
  // Writes <name>.key and <name>.crt, CN=127.0.0.1 with that IP as its
  // subject alternative name, signed by this CA and valid from now for `days`
  // (a negative number: it expired that many days ago).
  bool sign(const TempDir& dir, const std::string& name, int days = 2) const;
  std::string key, cert;
  bool ok = false;
};

}  // namespace testing_support

#endif  // QEV_TESTING_TEST_CA_H_
