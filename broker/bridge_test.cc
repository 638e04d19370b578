#include "broker/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/config_file.h"
#include "broker/config_merge.h"
#include "testing/test_support.h"
#include "util/atomic_file.h"

namespace {

BridgeSettings fullBridge() {
  BridgeSettings bridge;
  bridge.enabled = true;
  bridge.address = "central.example.com";
  bridge.port = 8883;
  bridge.remoteUsername = "cam user";
  bridge.remotePassword = "pa ss:w#rd";
  EXPECT_EQ(parseBridgeTopics("cam/# out 1\ncmd/+/set in 2 local/ remote/\nx both 0 \"\" up/",
                              &bridge.topics),
            "");
  bridge.tls = true;
  bridge.uploadedCa = true;
  return bridge;
}

TEST(BridgeTopicsTest, AcceptsTheBrokersRuleSyntax) {
  struct Case {
    const char* text;
    std::vector<std::string> rules;  // as bridgeTopicText writes them back
  };
  const Case cases[] = {
      {"cam/# out 1", {"cam/# out 1"}},
      {"  a/+/b   in 0  \r\n\n#  both 2 l/ r/\n", {"a/+/b in 0", "# both 2 l/ r/"}},
      {"a out 1 l/", {"a out 1 l/ \"\""}},
      {"a out 1 \"\" r/", {"a out 1 \"\" r/"}},
      {"a out 1 \"\" \"\"", {"a out 1"}},
      {"caf\xC3\xA9/+ out 0", {"caf\xC3\xA9/+ out 0"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<BridgeTopic> topics;
    EXPECT_EQ(parseBridgeTopics(c.text, &topics), "") << c.text;
    std::vector<std::string> texts;
    for (const BridgeTopic& topic : topics) texts.push_back(bridgeTopicText(topic));
    EXPECT_EQ(texts, c.rules) << c.text;
  }
}

TEST(BridgeTopicsTest, RefusesWhatTheBrokerCannotTakeAndSaysWhy) {
  struct Error {
    const char* text;
    const char* reason;  // part of the answer
  };
  const Error errors[] = {
      {"cam/#", "write <pattern>"},
      {"cam/# out", "write <pattern>"},
      {"a out 1 l r extra", "write <pattern>"},
      {"cam/# sideways 1", "direction must be out, in or both"},
      {"cam/# out 3", "QoS must be 0, 1 or 2"},
      {"cam/# out -1", "QoS must be 0, 1 or 2"},
      {"cam/# out 01", "QoS must be 0, 1 or 2"},
      {"cam/#/x out 1", "'#' must stand alone"},
      {"cam/a# out 1", "'#' must stand alone"},
      {"cam/a+ out 1", "'+' must stand alone"},
      {"a\"b out 1", "quote"},
      {"a\tb out 1", "control characters"},
      {"a out 1 l/+", "wildcards"},
      {"a out 1 \"\" r/#", "wildcards"},
      {"ok out 1\nbad out 9", "topic rule 2: "},
      {"a\xC3 out 1", "UTF-8"},
      {"a\xED\xA0\x80 out 1", "UTF-8"},
      {"a\xC0\xAF out 1", "UTF-8"},
  };
  for (const Error& e : errors) {
    std::vector<BridgeTopic> topics = {BridgeTopic()};
    std::string reason = parseBridgeTopics(e.text, &topics);
    EXPECT_NE(reason.find(e.reason), std::string::npos) << e.text << " -> " << reason;
    EXPECT_EQ(topics.size(), 1u) << "unchanged on error: " << e.text;
  }
  std::string many;
  for (size_t i = 0; i <= kMaxBridgeTopics; ++i) many += "t" + std::to_string(i) + " out 1\n";
  std::vector<BridgeTopic> topics;
  EXPECT_NE(parseBridgeTopics(many, &topics), "");
  EXPECT_NE(parseBridgeTopics(std::string(1025, 'a') + " out 1", &topics), "");
}

TEST(BridgeSettingTest, EachKeyValidatesItsValue) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"bridge_enabled", "true", true},          {"bridge_enabled", "0", true},
      {"bridge_enabled", "yes", false},          {"bridge_address", "10.0.0.5", true},
      {"bridge_address", "hub-1.example.com", true},
      {"bridge_address", "", false},             {"bridge_address", "a b", false},
      {"bridge_address", "a\nlistener 1", false}, {"bridge_address", "-x", false},
      {"bridge_address", "h:1", false},          {"bridge_port", "1", true},
      {"bridge_port", "65535", true},            {"bridge_port", "0", false},
      {"bridge_port", "65536", false},           {"bridge_port", "88x", false},
      {"bridge_port", "", false},                {"bridge_remote_username", "cam user", true},
      {"bridge_remote_username", " lead", false}, {"bridge_remote_username", "a\nb", false},
      {"bridge_remote_password", "s3 cr:et", true}, {"bridge_remote_password", "x\r", false},
      {"bridge_tls", "false", true},             {"bridge_tls", "on", false},
      {"bridge_tls_ca", "uploaded", true},       {"bridge_tls_ca", "mine", false},
      {"bridge_client_id", "", true},            {"bridge_client_id", "cam-7", true},
      {"bridge_client_id", "cam 7", false},      {"bridge_nonsense", "1", false},
      // What the broker refuses in any line of its file, and then the whole file.
      {"bridge_remote_password", "\xFF\xFE", false},
      {"bridge_remote_username", "\xC3(x", false},
      {"bridge_remote_password", "\xEF\xB7\x90", false},      // U+FDD0
      {"bridge_remote_username", "u\xEF\xBF\xBF", false},     // U+FFFF
      {"bridge_remote_password", "\xC2\x85", false},          // U+0085
      {"bridge_remote_password", "\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"bridge_topics", "a/\xEF\xB7\x90 out 0", false},
      {"bridge_remote_password", "caf\xC3\xA9 #1 \xF0\x9F\x98\x80", true},
  };
  for (const Case& c : cases) {
    BridgeSettings settings;
    settings.remoteUsername = "u";  // a password needs a user name
    const BridgeSettings before = settings;
    std::string reason = applyBridgeSetting(c.name, c.value, &settings);
    EXPECT_EQ(reason.empty(), c.accepted) << c.name << "=" << c.value << " -> " << reason;
    if (!c.accepted) {
      EXPECT_TRUE(settings == before) << c.name << "=" << c.value;
    }
  }
  BridgeSettings settings;
  EXPECT_NE(applyBridgeSetting("bridge_remote_password", "p", &settings), "");
  EXPECT_TRUE(settings.remotePassword.empty());
}

TEST(BridgeSettingTest, EnablingNeedsAnAddressARuleAndTheChosenCa) {
  BridgeSettings settings = fullBridge();
  EXPECT_EQ(checkBridgeComplete(settings, true), "");
  EXPECT_NE(checkBridgeComplete(settings, false).find("upload the CA"), std::string::npos);
  settings.uploadedCa = false;
  EXPECT_EQ(checkBridgeComplete(settings, false), "");
  settings.topics.clear();
  EXPECT_NE(checkBridgeComplete(settings, true), "");
  settings = fullBridge();
  settings.address.clear();
  EXPECT_NE(checkBridgeComplete(settings, true), "");

}

// Only certificate blocks are kept; a key never is, and text that is not a
// certificate is refused.
TEST(BridgeCaTest, KeepsOnlyTheCertificateBlocks) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::string one = begin + "MAMCAQE=\n" + end;             // a DER sequence
  const std::string two = begin + "MAYCAQECAQIw\nBgIBAQIBAg==\n" + end;
  const struct {
    std::string text;
    std::string kept;
  } accepted[] = {
      {one, one},
      {one + two, one + two},
      {"Subject: CN=ca\r\n" + one + "trailing words\n\n" + two, one + two},
      {"-----BEGIN CERTIFICATE-----\r\nMAMCAQE=  \r\n-----END CERTIFICATE-----", one},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    std::string kept = "untouched";
    EXPECT_EQ(checkCaCertificate(c.text, &kept), "");
    EXPECT_EQ(kept, c.kept);
  }
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMAMCAQE=\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {"", "the file is not a PEM certificate"},
      {"hello\n", "the file is not a PEM certificate"},
      {end + begin, "the file is not a PEM certificate"},
      {one + key, "the file holds a private key"},
      {one + "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQE=\n-----END RSA PRIVATE KEY-----\n",
       "the file holds a private key"},
      {key, "the file holds a private key"},
      {one + "-----BEGIN X509 CRL-----\nMAMCAQE=\n-----END X509 CRL-----\n",
       "the file holds a PEM block that is not a certificate"},
      {begin + "not base64!\n" + end, "a certificate block is not base64"},
      {begin + "MAMCAQE\n" + end, "a certificate block is not base64"},       // cut short
      {begin + "MA=CAQE=\n" + end, "a certificate block is not base64"},      // "=" inside
      {begin + "MAMC-QE=\n" + end, "a certificate block is not base64"},      // URL-safe
      {begin + "aGVsbG8h\n" + end, "a certificate block is not base64"},      // not DER
      {begin + end, "a certificate block is not base64"},
      {begin + "MAMCAQE=\n", "a certificate block is not closed"},
      {begin + "MAMCAQE=\n" + key, "a certificate block is not closed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    std::string kept = "untouched";
    EXPECT_EQ(checkCaCertificate(c.text, &kept).rfind(c.why, 0), 0u)
        << checkCaCertificate(c.text, &kept);
    EXPECT_EQ(kept, "untouched");
  }
  // Every truncation of a mixed text is refused or kept whole, never a crash.
  const std::string mixed = "intro\r\n" + one + two + key;
  for (size_t size = 0; size <= mixed.size(); ++size) {
    std::string kept;
    if (checkCaCertificate(mixed.substr(0, size), &kept).empty()) {
      EXPECT_TRUE(kept == one || kept == one + two) << size;
    }
  }
}

TEST(BridgeConfigTest, BlockReadsBackAsWrittenEnabledOrNot) {
  for (bool enabled : {true, false}) {
    BridgeSettings written = fullBridge();
    written.enabled = enabled;
    const std::string text = bridgeConfigText(written, "SN1", "localdata/bridge_ca.pem");
    BridgeSettings read;
    BridgeConfigReader reader;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      reader.parseLine(text.substr(start, end - start), &read);
      start = end + 1;
    }
    read.clientId.clear();  // the default was written out; the manager clears it
    EXPECT_TRUE(read == written) << text;
    // A disabled bridge leaves the broker nothing to act on.
    for (const char* directive : {"\nconnection ", "\naddress ", "\ntopic "}) {
      EXPECT_EQ(text.find(directive) != std::string::npos, enabled) << directive << text;
    }
  }
  const std::string text = bridgeConfigText(fullBridge(), "SN1", "localdata/bridge_ca.pem");
  for (const char* line :
       {"address central.example.com:8883\n", "remote_clientid cam-SN1\n",
        "remote_password pa ss:w#rd\n", "cleansession false\n",
        "bridge_cafile localdata/bridge_ca.pem\n", "topic cam/# out 1\n",
        "topic cmd/+/set in 2 local/ remote/\n", "topic x both 0 \"\" up/\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  BridgeSettings system = fullBridge();
  system.uploadedCa = false;
  EXPECT_NE(bridgeConfigText(system, "", "x").find("bridge_capath /etc/ssl/certs\n"),
            std::string::npos);
  EXPECT_EQ(bridgeConfigText(BridgeSettings(), "SN1", "x"), "");
}

TEST(BridgeConfigTest, NoBridgeLeavesTheFileAsItWasAndAPasswordMakesIt0600) {
  testing_support::TempDir dir;
  const std::string path = dir.localdata() + "/mosquitto.conf";
  BrokerSettings settings;
  ConfigFileHeader header;
  header.serialNumber = "SN1";
  std::string plain = configFileText(settings, "localdata/users.txt", header);
  EXPECT_EQ(plain.find("BRIDGE"), std::string::npos);
  EXPECT_EQ(plain.substr(plain.size() - 50), "# ----------------------------------------------\n\n");
  ASSERT_TRUE(saveConfigFile(path, settings, "localdata/users.txt", header));
  EXPECT_EQ(testing_support::fileMode(path), static_cast<int>(defaultFileMode()));

  settings.bridge = fullBridge();
  ASSERT_TRUE(saveConfigFile(path, settings, "localdata/users.txt", header));
  EXPECT_EQ(testing_support::fileMode(path), 0600);
  BrokerSettings read;
  ASSERT_TRUE(loadConfigFile(path, &read));
  read.bridge.clientId.clear();
  EXPECT_TRUE(read.bridge == settings.bridge);
  EXPECT_EQ(read.listener, settings.listener);

  // A hand-edited address or port the keys would refuse is not read back.
  for (const char* line : {"address bad host:1883", "address h:0", "address h:99999", "address h"}) {
    BridgeSettings bad;
    BridgeConfigReader reader;
    reader.parseLine("# BRIDGE = enabled", &bad);
    reader.parseLine(line, &bad);
    EXPECT_EQ(bad.address, "") << line;
    EXPECT_EQ(bad.port, 1883) << line;
  }

  // Every truncation of the file reads without harm.
  const std::string text = testing_support::readFile(path);
  for (size_t n = 0; n <= text.size(); ++n) {
    testing_support::writeFile(path, text.substr(0, n));
    BrokerSettings partial;
    loadConfigFile(path, &partial);
  }
  EXPECT_EQ(redactBridgeLine("# remote_password pa ss"), "# remote_password ******");
  EXPECT_EQ(redactBridgeLine("listener 1883"), "listener 1883");

  const std::string download = "a\r\nremote_password x y\r\n# remote_password z\nb";
  const std::string hidden = "a\r\nremote_password ******\r\n# remote_password ******\nb";
  EXPECT_EQ(hideBridgePasswords(download), hidden);
  EXPECT_EQ(restoreBridgePassword(hidden, "p w"),
            "a\r\nremote_password p w\r\n# remote_password p w\nb");
  EXPECT_EQ(restoreBridgePassword(hidden, ""), hidden);
  EXPECT_EQ(restoreBridgePassword("remote_password new", "old"), "remote_password new");
}

TEST(BridgeLinkTest, StateFollowsTheBrokersLines) {
  const std::string id = "cam-SN1";
  struct Case {
    bool socket;
    std::vector<std::string> output;
    bool connected;
    time_t since;
    const char* lastError;
  };
  const Case cases[] = {
      {false, {}, false, 0, ""},
      {true, {}, true, 0, ""},
      {true,
       {"100: Connecting bridge (step 1) central (h:1)", "100: Connecting bridge (step 2) central (h:1)"},
       true, 100, ""},
      {true,
       {"100: Connecting bridge (step 2) central (h:1)", "101: Connection Refused: not authorised",
        "101: Client local.cam-SN1 closed its connection."},
       false, 0, "101: Connection Refused: not authorised"},
      {false, {"100: Connecting bridge (step 2) central (h:1)", "101: Client local.cam-SN1 closed its connection."},
       false, 0, "101: Client local.cam-SN1 closed its connection."},
      {true,
       {"100: Connection Refused: not authorised", "104: Connecting bridge (step 1) central (h:1)",
        "104: Connecting bridge (step 2) central (h:1)", "104: New client connected from x"},
       true, 104, ""},
      {false,
       {"100: Connecting bridge (step 2) central (h:1)",
        "100: OpenSSL Error[0]: error:1416F086:SSL routines:certificate verify failed"},
       false, 0, "100: OpenSSL Error[0]: error:1416F086:SSL routines:certificate verify failed"},
      {false, {"100: Error creating bridge: Connection refused."}, false, 0,
       "100: Error creating bridge: Connection refused."},
      {true, {"100: Client local.other closed its connection.", "100: Socket error on client x"},
       true, 0, ""},
      {false, {"100: Bad socket read/write on client local.cam-SN1: Connection reset by peer"},
       false, 0, "100: Bad socket read/write on client local.cam-SN1: Connection reset by peer"},
      {false, {"100: Client local.cam-SN1 disconnected: Protocol error."}, false, 0,
       "100: Client local.cam-SN1 disconnected: Protocol error."},
      // Lines any account holder can shape through a client id or a topic: a
      // forged error must neither show nor take the link down.
      {true,
       {"100: Connecting bridge (step 2) central (h:1)",
        "101: Client my_bridge_error closed its connection.",
        "101: New client connected from 127.0.0.1:5 as bridge failed error (p2, c1, k60, u'a').",
        "101: Client local.cam-SN1x closed its connection.",
        "101: Client local.cam-SN1 closed its connection. closed its connection.",
        "101: Client local.cam-SN1: x disconnected: y.",
        "101: Bad socket read/write on client local.cam-SN1: x: Connection reset by peer",
        "101: Client x Connection Refused disconnected.",
        "101: Received PUBLISH from a (d0, q0, r0, m0, 'Error creating bridge', ... (1 bytes))"},
       true, 100, ""},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    BridgeLink link = bridgeLinkState(c.socket, c.output, id);
    EXPECT_EQ(link.connected, c.connected) << "case " << i;
    EXPECT_EQ(link.since, c.since) << "case " << i;
    EXPECT_EQ(link.lastError, c.lastError) << "case " << i;
  }
  EXPECT_EQ(bridgeLinkXml(BridgeLink{false, 0, "1: a<b"}),
            "<connected>false</connected><connected_since></connected_since>"
            "<last_error>1: a&lt;b</last_error>");
}

TEST(BridgeSettingTest, XmlHidesThePassword) {
  std::string xml = bridgeSettingsXml(fullBridge(), "SN1");
  EXPECT_EQ(xml.find("pa ss"), std::string::npos);
  EXPECT_NE(xml.find("<bridge_remote_password>******</bridge_remote_password>"),
            std::string::npos);
  EXPECT_NE(xml.find("<bridge_topics><topic>cam/# out 1</topic><topic>cmd/+/set in 2 local/ "
                     "remote/</topic>"),
            std::string::npos);
  EXPECT_NE(xml.find("<bridge_client_id>cam-SN1</bridge_client_id>"), std::string::npos);
  EXPECT_NE(bridgeSettingsXml(BridgeSettings(), "").find("<bridge_remote_password></"),
            std::string::npos);
}

}  // namespace
