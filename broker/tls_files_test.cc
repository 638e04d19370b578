#include "broker/tls_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "testing/test_ca.h"
#include "testing/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::TestCa;

bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int status = runCommand(argv, output);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One CA, a server certificate it signed, one that has expired, and a second
// CA with its own key: made once for all cases, by openssl.
class TlsFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ours_ = new TestCa(*dir_, "ours");
    other_ = new TestCa(*dir_, "other");
    ASSERT_TRUE(ours_->ok && other_->ok);
    ASSERT_TRUE(ours_->sign(*dir_, "server"));
    ASSERT_TRUE(ours_->sign(*dir_, "expired", -1));
    // A key in the traditional EC form with its parameters block, and one
    // protected by a passphrase.
    ASSERT_TRUE(run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out",
                     dir_->file("traditional.key")}));
    ASSERT_TRUE(run({"openssl", "pkey", "-in", dir_->file("server.key"), "-aes256", "-passout",
                     "pass:secret", "-out", dir_->file("encrypted.key")}));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete ours_;
    delete dir_;
  }
  static std::string file(const std::string& name) { return readFile(dir_->file(name)); }

  static TempDir* dir_;
  static TestCa* ours_;
  static TestCa* other_;
};

TempDir* TlsFilesTest::dir_ = nullptr;
TestCa* TlsFilesTest::ours_ = nullptr;
TestCa* TlsFilesTest::other_ = nullptr;

TEST_F(TlsFilesTest, CertificatesAreDescribedAsOpensslSeesThem) {
  const std::string chain = file("server.crt") + "\r\n\n" + file("ours.crt");
  std::vector<CertificateInfo> found;
  ASSERT_EQ(checkCertificates(chain, time(nullptr), &found), "");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].subject, "CN=127.0.0.1");
  EXPECT_EQ(found[0].issuer, "CN=ours");
  EXPECT_EQ(found[1].subject, "CN=ours");
  // Valid for 2 days from a moment ago: 2 whole days left, or 1 once a
  // second has passed.
  EXPECT_TRUE(found[0].daysLeft == 2 || found[0].daysLeft == 1) << found[0].daysLeft;
  std::string expected;
  ASSERT_TRUE(run({"openssl", "x509", "-in", dir_->file("server.crt"), "-noout", "-fingerprint",
                   "-sha256", "-enddate", "-dateopt", "iso_8601"},
                  &expected));
  EXPECT_NE(expected.find("=" + found[0].sha256Fingerprint + "\n"), std::string::npos) << expected;
  // openssl prints "notAfter=2026-12-15 14:03:44Z".
  std::string notAfter = found[0].notAfter;
  ASSERT_EQ(notAfter.size(), 23u) << notAfter;
  EXPECT_NE(expected.find("notAfter=" + notAfter.substr(0, 19) + "Z"), std::string::npos)
      << expected << " vs " << notAfter;

  // The stored certificate is shown even once it has expired.
  std::vector<CertificateInfo> expired = describeCertificates(file("expired.crt"), time(nullptr));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].daysLeft == -1 || expired[0].daysLeft == -2) << expired[0].daysLeft;
  // Checked against a later clock, the good one has expired too.
  EXPECT_NE(checkCertificates(file("server.crt"), time(nullptr) + 3 * 86400).find("expired"),
            std::string::npos);
}

TEST_F(TlsFilesTest, CertificateUploadsThatAreRefused) {
  const std::string good = file("server.crt");
  const std::string body = good.substr(good.find('\n') + 1);
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } errors[] = {
      {"empty", "", "holds no PEM certificate"},
      {"only white space", " \n\r\n\t\n", "holds no PEM certificate"},
      {"text before", "Certificate:\n    Data:\n" + good, "line 1 is outside"},
      {"text after", good + "subject=CN = 127.0.0.1\n", "line "},
      {"the key alone", file("server.key"), "is a private key"},
      {"the key after it", good + file("server.key"), "block 2 (PRIVATE KEY) is a private key"},
      {"a request", readFile(dir_->file("server.csr")), "is not a certificate"},
      {"broken base64", "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n",
       "is not a valid certificate"},
      {"cut short", good.substr(0, good.size() / 2), "has no -----END CERTIFICATE-----"},
      {"other end", "-----BEGIN CERTIFICATE-----\n" + body.substr(0, body.find("-----END")) +
                        "-----END X509 CRL-----\n",
       "does not end the CERTIFICATE block"},
      {"expired", file("expired.crt"), "the certificate CN=127.0.0.1 expired on "},
      {"expired in the chain", file("ours.crt") + file("expired.crt"), "expired on "},
  };
  for (const auto& error : errors) {
    std::vector<CertificateInfo> found(1);
    const std::string reason = checkCertificates(error.text, time(nullptr), &found);
    EXPECT_NE(reason.find(error.reason), std::string::npos) << error.what << ": " << reason;
    EXPECT_EQ(found.size(), 1u) << error.what;
  }
}

TEST_F(TlsFilesTest, KeyUploadsAndWhetherTheyMatch) {
  EXPECT_EQ(checkPrivateKey(file("server.key")), "");
  EXPECT_EQ(checkPrivateKey("\n" + file("traditional.key") + "\r\n"), "");
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } errors[] = {
      {"empty", "", "holds no PEM private key"},
      {"a certificate", file("server.crt"), "holds a certificate"},
      {"key and certificate", file("server.key") + file("server.crt"), "holds a certificate"},
      {"two keys", file("server.key") + file("ours.key"), "more than one key"},
      {"text around", "key:\n" + file("server.key"), "line 1 is outside"},
      {"passphrase", file("encrypted.key"), "protected by a passphrase"},
      {"broken", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "not a valid private key"},
  };
  for (const auto& error : errors) {
    const std::string reason = checkPrivateKey(error.text);
    EXPECT_NE(reason.find(error.reason), std::string::npos) << error.what << ": " << reason;
    // No part of the key is quoted back.
    EXPECT_EQ(reason.find("MI"), std::string::npos) << error.what << ": " << reason;
  }

  const std::string chain = file("server.crt") + file("ours.crt");
  EXPECT_TRUE(keyMatchesCertificate(file("server.key"), chain));
  EXPECT_TRUE(keyMatchesCertificate(file("ours.key"), file("ours.crt")));
  EXPECT_FALSE(keyMatchesCertificate(file("ours.key"), chain));
  EXPECT_FALSE(keyMatchesCertificate(file("other.key"), file("server.crt")));
  EXPECT_FALSE(keyMatchesCertificate(file("traditional.key"), file("server.crt")));
  EXPECT_FALSE(keyMatchesCertificate("", file("server.crt")));
  EXPECT_FALSE(keyMatchesCertificate(file("server.key"), ""));
}

TEST_F(TlsFilesTest, EveryTruncationIsRefusedOrWhole) {
  const std::string chain = file("server.crt") + file("ours.crt");
  const std::string key = file("traditional.key");
  const size_t firstEnd = file("server.crt").size();
  for (size_t n = 0; n < chain.size(); ++n) {
    const std::string cut = chain.substr(0, n);
    const bool taken = checkCertificates(cut, time(nullptr)).empty();
    // Whole blocks only: the first certificate on its own, or all but the
    // last line end.
    EXPECT_EQ(taken, n == firstEnd || n == firstEnd - 1 || n == chain.size() - 1) << n;
    describeCertificates(cut, time(nullptr));
    keyMatchesCertificate(key, cut);
  }
  for (size_t n = 0; n + 1 < key.size(); ++n) {
    const std::string cut = key.substr(0, n);
    EXPECT_NE(checkPrivateKey(cut), "") << n;
    keyMatchesCertificate(cut, chain);
  }
}

}  // namespace
