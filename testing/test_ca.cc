// The openssl commands behind TestCa (see test_ca.h).
#include "testing/test_ca.h"

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

namespace {

bool runOk(const std::vector<std::string>& argv) {
  int status = runCommand(argv, nullptr, std::chrono::seconds(30));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The key is written without a passphrase (-nodes), and -x509 turns the request into a self-signed
// certificate in one step; ok is false unless openssl exits with 0.
TestCa::TestCa(const TempDir& dir, const std::string& name) {
  key = dir.file(name + ".key");
  cert = dir.file(name + ".crt");
  ok = runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
              "-subj", "/CN=" + name});
}

bool TestCa::sign(const TempDir& dir, const std::string& name, int days) const {
  writeFile(dir.file("san.ext"), "subjectAltName=IP:127.0.0.1\n");
  return runOk({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".csr"),
                "-subj", "/CN=127.0.0.1"}) &&
         runOk({"openssl", "x509", "-req", "-in", dir.file(name + ".csr"), "-CA", cert, "-CAkey",
                key, "-CAcreateserial", "-out", dir.file(name + ".crt"), "-days",
                std::to_string(days), "-extfile", dir.file("san.ext")});
}

}  // namespace testing_support
