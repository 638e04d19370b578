#include "broker/tls_listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "broker/config_file.h"
#include "broker/config_merge.h"
#include "testing/test_ca.h"
#include "testing/test_support.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::TestCa;
using testing_support::writeFile;

class TlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok && ca_.sign(pki_, "a") && ca_.sign(pki_, "b") &&
                ca_.sign(pki_, "expired", -1));
    paths_.directory = work_.localdata() + "/tls";
  }
  std::string pem(const std::string& name) { return readFile(pki_.file(name)); }
  std::string stored(const std::string& path) { return readFile(path); }

  TempDir pki_;
  TestCa ca_{pki_, "ca"};
  TempDir work_;
  TlsPaths paths_;
};

// The pair on disk always belongs together: whichever comes second must match
// the first, and a renewal with a new key waits for its key.
TEST_F(TlsListenerTest, UploadsKeepTheStoredPairTogether) {
  const time_t now = time(nullptr);
  // Key first (no certificate yet): taken on its own, only for its owner.
  ASSERT_EQ(storeTlsKey(paths_, pem("b.key")), "");
  EXPECT_EQ(fileMode(paths_.key()), 0600);
  EXPECT_EQ(fileMode(paths_.directory), 0700);
  EXPECT_NE(storeTlsCertificate(paths_, pem("a.crt"), now).find("does not match the stored key"),
            std::string::npos);
  EXPECT_FALSE(readTlsFiles(paths_, now).certificate);
  // The wrong key is replaced freely while no certificate is there.
  ASSERT_EQ(storeTlsKey(paths_, pem("a.key")), "");
  ASSERT_EQ(storeTlsCertificate(paths_, pem("a.crt") + pem("ca.crt"), now), "");
  TlsFilesState state = readTlsFiles(paths_, now);
  EXPECT_TRUE(state.certificate && state.key && state.keyMatches);
  EXPECT_EQ(state.chain.size(), 2u);

  // A key that is not the certificate's, an expired certificate: refused, the
  // pair byte for byte as it was.
  const std::string certificate = stored(paths_.certificate());
  EXPECT_EQ(storeTlsKey(paths_, pem("b.key")), "the key does not match the stored certificate");
  EXPECT_NE(storeTlsCertificate(paths_, pem("expired.crt"), now).find("expired"), std::string::npos);
  EXPECT_NE(storeTlsKey(paths_, pem("a.crt")).find("holds a certificate"), std::string::npos);
  EXPECT_EQ(stored(paths_.key()), pem("a.key"));
  EXPECT_EQ(stored(paths_.certificate()), certificate);

  // Renewal with a new key: the new certificate waits, the pair stays in use.
  ASSERT_EQ(storeTlsCertificate(paths_, pem("b.crt"), now), "");
  state = readTlsFiles(paths_, now);
  EXPECT_TRUE(state.nextCertificate && state.keyMatches);
  EXPECT_EQ(stored(paths_.certificate()), certificate);
  EXPECT_EQ(storeTlsKey(paths_, pem("expired.key")),
            "the key matches neither the stored certificate nor the one waiting for its key");
  ASSERT_EQ(storeTlsKey(paths_, pem("b.key")), "");
  state = readTlsFiles(paths_, now);
  EXPECT_TRUE(state.keyMatches);
  EXPECT_FALSE(state.nextCertificate);
  EXPECT_EQ(stored(paths_.certificate()), pem("b.crt"));
  EXPECT_EQ(fileMode(paths_.key()), 0600);

  // Killed after the key of a renewal was stored: the next start completes it.
  writeFile(paths_.nextCertificate(), pem("a.crt"));
  writeFile(paths_.key(), pem("a.key"));
  finishTlsReplacement(paths_);
  EXPECT_EQ(stored(paths_.certificate()), pem("a.crt"));
  EXPECT_TRUE(readTlsFiles(paths_, now).keyMatches);
}

TEST_F(TlsListenerTest, ClientCaAndTheAnswer) {
  const time_t now = time(nullptr);
  EXPECT_NE(storeTlsClientCa(paths_, pem("ca.key"), now), "");
  EXPECT_NE(storeTlsClientCa(paths_, pem("expired.crt"), now), "");
  TlsSettings settings;
  settings.listener = 8883;
  settings.requireCertificate = true;
  ASSERT_EQ(storeTlsKey(paths_, pem("a.key")), "");
  ASSERT_EQ(storeTlsCertificate(paths_, pem("a.crt"), now), "");
  EXPECT_FALSE(tlsReady(settings, readTlsFiles(paths_, now)));
  ASSERT_EQ(storeTlsClientCa(paths_, pem("ca.crt"), now), "");
  TlsFilesState state = readTlsFiles(paths_, now);
  EXPECT_TRUE(tlsReady(settings, state));

  const std::string xml = tlsXml(settings, state);
  EXPECT_EQ(xml.find("<tls_listener>8883</tls_listener><tls_require_certificate>true"
                     "</tls_require_certificate><certificate_in_place>true</certificate_in_place>"
                     "<key_in_place>true</key_in_place><key_matches>true</key_matches>"
                     "<certificate_waiting_for_key>false</certificate_waiting_for_key>"
                     "<subject>CN=127.0.0.1</subject><issuer>CN=ca</issuer>"),
            0u)
      << xml;
  EXPECT_NE(xml.find("</days_left><client_ca_in_place>true</client_ca_in_place>"
                     "<client_ca_subject>CN=ca</client_ca_subject>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("PRIVATE"), std::string::npos);
  EXPECT_NE(xml.find("<fingerprint_sha256>" + state.chain[0].sha256Fingerprint), std::string::npos);
  EXPECT_NE(tlsXml(TlsSettings(), TlsFilesState()).find("<days_left></days_left>"),
            std::string::npos);
}

// The block sits after the daemon's own lines and the operator's, before the
// bridge's; it is written afresh by every save and read back at start.
TEST_F(TlsListenerTest, BlockInTheConfigurationFile) {
  BrokerSettings settings;
  ConfigFileHeader header;
  header.serialNumber = "ACCC8E000001";
  header.tlsPaths.directory = "localdata/tls";
  EXPECT_EQ(configFileText(settings, "localdata/users.txt", header).find("TLS"), std::string::npos);

  settings.tls.listener = 8883;
  settings.bridge.address = "central";
  settings.bridge.topics = {BridgeTopic{"cam/#", "out", 1, "", ""}};
  header.tlsReady = true;
  const std::string on = configFileText(settings, "localdata/users.txt", header);
  const std::string block =
      "# TLS = enabled\nlistener 8883\ncertfile localdata/tls/server.crt\n"
      "keyfile localdata/tls/server.key\nset_tcp_nodelay true\n"
      "# ----------------------------------------------\n\n";
  ASSERT_NE(on.find(block), std::string::npos) << on;
  EXPECT_LT(on.find("log_type information"), on.find(block));
  EXPECT_LT(on.find(block), on.find("# BRIDGE = "));
  EXPECT_EQ(mergeConfigText(on, settings, "localdata/users.txt", header), on);

  // An operator's line after the daemon's stays on the plain listener, ahead
  // of the block; a block left elsewhere by hand moves back to its place.
  std::string edited = on;
  edited.replace(edited.find(block), block.size(), "");
  edited.insert(edited.find("max_connections"), block);
  edited.insert(edited.find("# BRIDGE = "), "max_qos 1\n");
  settings.tls.requireCertificate = true;
  header.tlsReady = false;
  const std::string merged = mergeConfigText(edited, settings, "localdata/users.txt", header);
  const std::string off =
      "# TLS = disabled\n# listener 8883\n# certfile localdata/tls/server.crt\n"
      "# keyfile localdata/tls/server.key\n# set_tcp_nodelay true\n"
      "# cafile localdata/tls/client_ca.crt\n"
      "# require_certificate true\n# ----------------------------------------------\n\n";
  ASSERT_NE(merged.find(off), std::string::npos) << merged;
  EXPECT_LT(merged.find("max_connections 100"), merged.find("max_qos 1"));
  EXPECT_LT(merged.find("max_qos 1"), merged.find(off));
  EXPECT_LT(merged.find(off), merged.find("# BRIDGE = "));
  EXPECT_EQ(merged.find("\nlistener 8883"), std::string::npos);

  // Read back in both forms; a file without the block has the listener off.
  const std::string path = work_.file("mosquitto.conf");
  for (const std::string& text : {on, merged}) {
    writeFile(path, text);
    BrokerSettings read;
    read.tls.requireCertificate = text == on;
    ASSERT_TRUE(loadConfigFile(path, &read));
    EXPECT_EQ(read.tls.listener, 8883);
    EXPECT_EQ(read.tls.requireCertificate, text == merged);
    EXPECT_EQ(read.listener, 1883);
  }
  writeFile(path, withoutTlsBlock(on));
  BrokerSettings read;
  read.tls.listener = 8883;
  ASSERT_TRUE(loadConfigFile(path, &read));
  EXPECT_EQ(read.tls, TlsSettings());
}

}  // namespace
