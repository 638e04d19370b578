// MQTT over TLS on the daemon's broker end to end: certificate and key uploaded
// through the control interface, the TLS listener turned on, real
// mosquitto_pub clients with an openssl-made CA, everything on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/test_ca.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"

namespace {

using namespace std::chrono_literals;
using testing_support::element;
using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::fileMode;
using testing_support::mqttConnects;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::TestCa;
using testing_support::TestDaemon;
using testing_support::waitForPort;
using testing_support::waitUntil;

constexpr char kUser[] = "probe";
constexpr char kPassword[] = "probe pw";


class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    ASSERT_TRUE(ours_.ok && other_.ok && ours_.sign(pki_, "server") &&
                ours_.sign(pki_, "client") && ours_.sign(pki_, "expired", -1));
    ASSERT_TRUE(daemon_.createUserFile(kUser, kPassword));
    daemon_.start();
    ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    ASSERT_GT(daemon_.waitForBroker(plainPort_, 30s), 0) << daemon_.output();
  }

  std::string upload(const std::string& key, const std::string& text) {
    return daemon_.post("?" + key, escapePlus(dataUri(text)));
  }
  std::string pem(const std::string& name) { return readFile(pki_.file(name)); }
  std::string tlsFile(const std::string& name) {
    return daemon_.dir().localdata() + "/tls/" + name;
  }

  // Saves, restarts the broker and waits for both listeners.
  void restart() {
    EXPECT_EQ(daemon_.get("?saveConfig&mqtt_stop&mqtt_start"),
              "<response>OK</response><response>OK</response><response>OK</response>");
    ASSERT_GT(daemon_.waitForBroker(plainPort_, 30s), 0) << daemon_.output();
  }

  // mosquitto_pub to the TLS port with the extra arguments; its exit status
  // and output (with -d, which shows OpenSSL's reason).
  bool publishes(const std::vector<std::string>& extra, std::string* output = nullptr,
                 const std::string& password = kPassword) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                     std::to_string(tlsPort_), "-u", kUser, "-P", password,
                                     "-t", "tls/test", "-m", "sealed", "-q", "1", "-d"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string text;
    int status = runCommand(argv, &text, 20s);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir pki_;
  TestCa ours_{pki_, "ours"};
  TestCa other_{pki_, "other"};
  int plainPort_ = testing_support::freePort();
  int tlsPort_ = testing_support::freePort();
  TestDaemon daemon_{"ACCC8E00715C", testing_support::localBrokerConfig(plainPort_)};
};

TEST_F(TlsTest, ClientsThatTrustTheCaPublishOverTls) {
  // Trace level: every request and value is logged, except secrets.
  ASSERT_EQ(daemon_.get("?DEBUG_LEVEL=5"), "<DEBUG_LEVEL>5</DEBUG_LEVEL>");

  // Refused before anything is stored.
  const struct {
    const char* key;
    std::string text;
    const char* reason;
  } refused[] = {
      {"uploadTlsCertBase64", pem("expired.crt"), "expired on "},
      {"uploadTlsCertBase64", "subject=CN = 127.0.0.1\n" + pem("server.crt"), "line 1 is outside"},
      {"uploadTlsCertBase64", pem("server.crt") + pem("server.key"), "is a private key"},
      {"uploadTlsKeyBase64", pem("server.key") + pem("server.crt"), "holds a certificate"},
  };
  for (const auto& r : refused) {
    const std::string answer = upload(r.key, r.text);
    EXPECT_EQ(answer.find("<response>Failed: "), 0u) << r.key << " " << answer;
    EXPECT_NE(answer.find(r.reason), std::string::npos) << r.key << " " << answer;
  }
  EXPECT_EQ(readFile(tlsFile("server.crt")), "");

  ASSERT_EQ(upload("uploadTlsCertBase64", pem("server.crt") + pem("ours.crt")),
            "<response>true</response>");
  EXPECT_EQ(upload("uploadTlsKeyBase64", pem("client.key")),
            "<response>Failed: the key does not match the stored certificate</response>");
  EXPECT_EQ(readFile(tlsFile("server.key")), "");
  ASSERT_EQ(upload("uploadTlsKeyBase64", pem("server.key")), "<response>true</response>");
  EXPECT_EQ(upload("uploadTlsKeyBase64", pem("client.key")).find("<response>Failed: "), 0u);
  EXPECT_EQ(readFile(tlsFile("server.key")), pem("server.key"));
  EXPECT_EQ(upload("uploadTlsCertBase64", pem("expired.crt")).find("<response>Failed: "), 0u);
  EXPECT_EQ(readFile(tlsFile("server.crt")), pem("server.crt") + pem("ours.crt"));
  EXPECT_EQ(fileMode(tlsFile("server.key")), 0600);

  EXPECT_EQ(daemon_.get("?tls_listener=" + std::to_string(plainPort_)),
            "<response>Failed: the TLS port must differ from the plain listener's</response>");
  EXPECT_EQ(daemon_.get("?tls_listener=80"),
            "<response>Failed: the TLS port must be 0 (off) or from 1025 to 65534</response>");
  ASSERT_EQ(daemon_.get("?tls_listener=" + std::to_string(tlsPort_)), "<response>OK</response>");
  EXPECT_EQ(daemon_.get("?listener=" + std::to_string(tlsPort_)), "<response>Failed</response>");
  restart();
  ASSERT_TRUE(waitForPort(tlsPort_, 30s)) << daemon_.get("?getBrokerLog");

  std::string output;
  EXPECT_TRUE(publishes({"--cafile", ours_.cert}, &output)) << output;
  EXPECT_FALSE(publishes({"--cafile", other_.cert}, &output));
  EXPECT_NE(output.find("certificate verify failed"), std::string::npos) << output;
  EXPECT_FALSE(publishes({}, &output)) << output;  // plain MQTT on the TLS port
  EXPECT_FALSE(publishes({"--cafile", ours_.cert}, &output, "wrong")) << output;
  EXPECT_TRUE(mqttConnects(plainPort_, kUser, kPassword));

  // What is in place, as openssl sees it.
  const std::string xml = daemon_.get("?getTlsXML");
  std::string fingerprint;
  runCommand({"openssl", "x509", "-in", pki_.file("server.crt"), "-noout", "-fingerprint",
              "-sha256"},
             &fingerprint);
  EXPECT_EQ(xml.find("<response>\n<tls_listener>" + std::to_string(tlsPort_) + "</tls_listener>"),
            0u)
      << xml;
  EXPECT_EQ(element(xml, "key_matches"), "true");
  EXPECT_EQ(element(xml, "subject"), "CN=127.0.0.1");
  EXPECT_EQ(element(xml, "issuer"), "CN=ours");
  EXPECT_TRUE(element(xml, "days_left") == "1" || element(xml, "days_left") == "2") << xml;
  EXPECT_NE(fingerprint.find("=" + element(xml, "fingerprint_sha256") + "\n"), std::string::npos)
      << fingerprint << xml;
  EXPECT_EQ(element(xml, "not_after").size(), 23u) << xml;
  EXPECT_EQ(element(xml, "restart_required"), "false");

  // The key shows in no answer and no log line: neither its PEM lines nor the
  // base64 of the upload that carried it.
  const std::string key = pem("server.key");
  const std::string keyLine = key.substr(key.find('\n') + 1, 40);
  const std::string uploaded = dataUri(key).substr(30, 40);
  const std::string config = daemon_.get("?downloadConfig");
  EXPECT_NE(config.find("keyfile localdata/tls/server.key"), std::string::npos) << config;
  ASSERT_NE(daemon_.output().find("uploadTlsKeyBase64"), std::string::npos);
  for (const std::string& text : {xml, config, daemon_.get("?getBrokerLog"),
                                  daemon_.get("?downloadConfigBase64"), daemon_.output()}) {
    EXPECT_EQ(text.find(keyLine), std::string::npos) << text;
    EXPECT_EQ(text.find(uploaded), std::string::npos) << text;
    EXPECT_EQ(text.find("-----BEGIN PRIVATE KEY"), std::string::npos) << text;
  }

  // Off again: the TLS port closes, the plain one stays.
  ASSERT_EQ(daemon_.get("?tls_listener=0"), "<response>OK</response>");
  restart();
  EXPECT_TRUE(waitForPort(tlsPort_, 30s, false));
  EXPECT_TRUE(mqttConnects(plainPort_, kUser, kPassword));
}

TEST_F(TlsTest, RequiredClientCertificatesComeOnTopOfTheAccount) {
  ASSERT_EQ(upload("uploadTlsCertBase64", pem("server.crt")), "<response>true</response>");
  ASSERT_EQ(upload("uploadTlsKeyBase64", pem("server.key")), "<response>true</response>");
  EXPECT_EQ(daemon_.get("?tls_require_certificate=true"),
            "<response>Failed: upload the CA certificate that signs the client certificates "
            "first</response>");
  EXPECT_EQ(upload("uploadTlsClientCABase64", pem("ours.key")).find("<response>Failed: "), 0u);
  ASSERT_EQ(upload("uploadTlsClientCABase64", pem("ours.crt")), "<response>true</response>");
  ASSERT_EQ(daemon_.get("?tls_require_certificate=true&tls_listener=" + std::to_string(tlsPort_)),
            "<response>OK</response><response>OK</response>");
  restart();
  ASSERT_TRUE(waitForPort(tlsPort_, 30s)) << daemon_.get("?getBrokerLog");

  std::string output;
  EXPECT_FALSE(publishes({"--cafile", ours_.cert}, &output)) << output;
  const std::vector<std::string> client = {"--cafile", ours_.cert, "--cert", pki_.file("client.crt"),
                                           "--key", pki_.file("client.key")};
  EXPECT_TRUE(publishes(client, &output)) << output << daemon_.get("?getBrokerLog");
  EXPECT_FALSE(publishes(client, &output, "wrong")) << output;
  EXPECT_EQ(element(daemon_.get("?getTlsXML"), "client_ca_subject"), "CN=ours");
}

// A certificate the broker cannot load (here: made unreadable after the save)
// stops the broker at once; the previous configuration comes back, and with
// it the plain listener alone.
TEST_F(TlsTest, ACertificateTheBrokerCannotLoadIsRolledBack) {
  ASSERT_EQ(upload("uploadTlsCertBase64", pem("server.crt")), "<response>true</response>");
  ASSERT_EQ(upload("uploadTlsKeyBase64", pem("server.key")), "<response>true</response>");
  ASSERT_EQ(daemon_.get("?tls_listener=" + std::to_string(tlsPort_) + "&saveConfig"),
            "<response>OK</response><response>OK</response>");
  ASSERT_TRUE(daemon_.waitForGoodRun());  // the run a rollback returns to
  ASSERT_EQ(chmod(tlsFile("server.crt").c_str(), 0), 0);
  daemon_.get("?mqtt_stop&mqtt_start");
  EXPECT_TRUE(waitUntil([&] { return element(daemon_.get("?getBrokerXML"), "rolled_back") == "true"; },
                        30s))
      << daemon_.get("?getBrokerXML") << daemon_.get("?getBrokerLog");
  ASSERT_GT(daemon_.waitForBroker(plainPort_, 30s), 0);
  EXPECT_TRUE(mqttConnects(plainPort_, kUser, kPassword));
  EXPECT_EQ(element(daemon_.get("?getTlsXML"), "tls_listener"), "0");
  EXPECT_EQ(readFile(daemon_.configPath()).find("listener " + std::to_string(tlsPort_)),
            std::string::npos);
}

}  // namespace
