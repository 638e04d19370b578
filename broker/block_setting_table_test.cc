// The bridge's and the TLS listener's rows: every row's value goes through
// its block in the configuration file and comes back, shows in its answer,
// and a secret row's value shows nowhere.
#include "broker/block_setting_table.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/text.h"

namespace {

using Block = BlockSettingRow::Block;

// A value other than the default for each row, set after `before` when the
// row's value only counts with another one.
struct Sample {
  const char* key;
  const char* value;
  const char* beforeKey;
  const char* beforeValue;
};
const Sample kSamples[] = {
    {"bridge_enabled", "true", nullptr, nullptr},
    {"bridge_address", "central.example.com", nullptr, nullptr},
    // Read back on the address's line, and only with an address.
    {"bridge_port", "8883", "bridge_address", "central.example.com"},
    {"bridge_remote_username", "cam user", nullptr, nullptr},
    {"bridge_remote_password", "pa ss:w#rd", "bridge_remote_username", "cam"},
    {"bridge_topics", "cam/# out 1\ncmd/+/set in 2 local/ remote/", nullptr, nullptr},
    {"bridge_tls", "true", nullptr, nullptr},
    {"bridge_tls_ca", "uploaded", "bridge_tls", "true"},
    {"bridge_client_id", "cam-7", nullptr, nullptr},
    {"tls_listener", "8883", nullptr, nullptr},
    {"tls_require_certificate", "true", nullptr, nullptr},
};

const Sample* sampleOf(const BlockSettingRow& row) {
  for (const Sample& sample : kSamples) {
    if (row.key == std::string(sample.key)) return &sample;
  }
  return nullptr;
}

std::vector<const BlockSettingRow*> allRows() {
  std::vector<const BlockSettingRow*> rows;
  for (Block block : {Block::kBridge, Block::kTls}) {
    for (const BlockSettingRow& row : blockSettingRows(block)) rows.push_back(&row);
  }
  return rows;
}

// Both blocks as a save writes them, and read back as a start reads them.
std::string blocksText(const BrokerSettings& settings) {
  TlsPaths paths;
  return tlsConfigText(settings.tls, paths, true) +
         bridgeConfigText(settings.bridge, "SN1", "localdata/bridge_ca.pem");
}

BrokerSettings readBack(const std::string& text) {
  BrokerSettings settings;
  BridgeConfigReader bridge;
  TlsConfigReader tls;
  for (const std::string& line : splitLines(text)) {
    bridge.parseLine(line, &settings.bridge);
    tls.parseLine(line, &settings.tls);
  }
  // The default client id is written out and, as the manager does, taken
  // back as the default.
  if (settings.bridge.clientId == bridgeDefaultClientId("SN1")) settings.bridge.clientId.clear();
  return settings;
}

TEST(BlockSettingTableTest, EveryRowSurvivesTheFileAndShowsInItsAnswer) {
  for (const BlockSettingRow* row : allRows()) {
    const Sample* sample = sampleOf(*row);
    ASSERT_NE(sample, nullptr) << "no sample value for " << row->key;
    EXPECT_EQ(findBlockSettingRow(row->key), row);
    BrokerSettings settings;
    if (sample->beforeKey != nullptr) {
      ASSERT_EQ(applyBlockSetting(*findBlockSettingRow(sample->beforeKey), sample->beforeValue,
                                  &settings),
                "");
    }
    const BrokerSettings before = settings;
    ASSERT_EQ(applyBlockSetting(*row, sample->value, &settings), "") << row->key;
    EXPECT_TRUE(settings != before) << row->key << " changed nothing";

    const std::string text = blocksText(settings);
    EXPECT_TRUE(readBack(text) == settings) << row->key << " is lost in\n" << text;
    const std::string xml = blockSettingsXml(row->block, settings, "SN1");
    EXPECT_NE(xml.find(std::string("<") + row->key + ">"), std::string::npos) << xml;
  }
}

TEST(BlockSettingTableTest, SecretsShowNowhere) {
  const std::string secret = "S3cret-value";
  int secrets = 0;
  for (const BlockSettingRow* row : allRows()) {
    if (!row->secret) continue;
    ++secrets;
    BrokerSettings settings;
    settings.bridge.remoteUsername = "cam";
    ASSERT_EQ(applyBlockSetting(*row, secret, &settings), "") << row->key;
    const std::string text = blocksText(settings);
    ASSERT_NE(text.find(secret), std::string::npos) << "the broker needs it in its file";
    EXPECT_EQ(hideBridgePasswords(text).find(secret), std::string::npos) << row->key;
    for (const std::string& line : splitLines(text)) {
      EXPECT_EQ(redactBridgeLine(line).find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(restoreBridgePassword(hideBridgePasswords(text), secret), text);
    const std::string xml = blockSettingsXml(row->block, settings, "SN1");
    EXPECT_EQ(xml.find(secret), std::string::npos) << xml;
    EXPECT_NE(xml.find(std::string("<") + row->key + ">******<"), std::string::npos) << xml;
  }
  EXPECT_GT(secrets, 0);
}

// What a value the key refuses, or one not of its kind, answers.
TEST(BlockSettingTableTest, RefusalsSayWhy) {
  const struct {
    const char* key;
    const char* value;
    const char* reason;
    bool malformed;
  } cases[] = {
      {"bridge_enabled", "on", "bridge_enabled must be true or false", true},
      {"bridge_tls_ca", "mine", "bridge_tls_ca must be system or uploaded", true},
      {"bridge_port", "88x", "the port must be from 1 to 65535", true},
      {"bridge_port", "0", "the port must be from 1 to 65535", false},
      {"tls_listener", "88x", "the TLS port must be a whole number", true},
      {"tls_listener", "1883", "the TLS port must differ from the plain listener's", false},
      {"tls_listener", "-1", "the TLS port must be 0 (off) or from 1025 to 65534", false},
      {"tls_require_certificate", "yes", "tls_require_certificate must be true or false", true},
  };
  for (const auto& c : cases) {
    BrokerSettings settings;
    bool malformed = !c.malformed;
    EXPECT_EQ(applyBlockSetting(*findBlockSettingRow(c.key), c.value, &settings, &malformed),
              c.reason)
        << c.key << "=" << c.value;
    EXPECT_EQ(malformed, c.malformed) << c.key << "=" << c.value;
  }
}

}  // namespace
