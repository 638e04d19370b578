// What trace lines show of a request: no password of a known key, of a
// misspelt account key, or of an unknown key named like a secret.
#include "web/trace_redaction.h"

#include <string>

#include "broker/block_setting_table.h"
#include "gtest/gtest.h"

namespace {

TEST(TraceRedactionTest, Values) {
  const struct {
    const char* key;
    const char* value;
    const char* shown;
  } cases[] = {
      {"addUser", "dave:S3cret", "dave:******"},
      {"passUser", "dave:S3cret", "dave:******"},
      {"bridge_remote_password", "S3cret", "******"},
      {"bridge_remote_password", "a:S3cret", "******"},
      {"uploadTlsKeyBase64", "data:;base64,LS0tLS1CRUdJTi", "******"},
      {"adduser", "eve:S3cret", "eve:******"},  // unknown: hidden after ":"
      {"bridge_remote_passwrd", "S3cret", "******"},
      {"BRIDGE_REMOTE_PWD", "S3cret", "******"},
      {"api_token", "S3cret", "******"},
      {"listener", "1883", "1883"},
      {"bridge_address", "a:b", "a:b"},  // a known key that carries no secret
      {"foo", "plain", "plain"},
      {"foo", "a\nb", "a\\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, loggableValue(c.key, c.value)) << c.key << "=" << c.value;
  }
}

TEST(TraceRedactionTest, AnswersAndUris) {
  EXPECT_EQ("<response>Unknown param:bridge_remote_passwrd=******</response>\\n",
            loggableAnswer("bridge_remote_passwrd", "S3cret",
                           "<response>Unknown param:bridge_remote_passwrd=S3cret</response>\n"));
  EXPECT_EQ("<response>Unknown param:x=</response>\\n",
            loggableAnswer("x_password", "", "<response>Unknown param:x=</response>\n"));
  const struct {
    const char* uri;
    const char* shown;
  } uris[] = {
      {"/x?addUser=dave%3AS3cret&listener=1", "/x?addUser=dave:******&listener=1"},
      {"/x?bridge_remote_password=S3cret", "/x?bridge_remote_password=******"},
      {"/x?uploadTlsKeyBase64=LS0tLS1CRUdJTi", "/x?uploadTlsKeyBase64=******"},
      {"/x?bridge_remote_passwrd=S3cret&getStatus", "/x?bridge_remote_passwrd=******&getStatus"},
      {"/x?bridge%5Fremote%5Fpassword=S3cret", "/x?bridge%5Fremote%5Fpassword=******"},
      {"/x?getStatus#frag", "/x?getStatus#frag"},
      {"/x", "/x"},
  };
  for (const auto& u : uris) EXPECT_EQ(u.shown, loggableUri(u.uri)) << u.uri;
}

// Every settings row marked secret is hidden whole, in its value and in the
// URI; every other row's value shows.
TEST(TraceRedactionTest, SecretRowsAreHidden) {
  for (BlockSettingRow::Block block : {BlockSettingRow::Block::kBridge, BlockSettingRow::Block::kTls}) {
    for (const BlockSettingRow& row : blockSettingRows(block)) {
      const std::string key = row.key;
      const std::string shown = row.secret ? "******" : "S3cret";
      EXPECT_EQ(shown, loggableValue(key, "S3cret")) << key;
      EXPECT_EQ("/x?" + key + "=" + shown + "&getStatus", loggableUri("/x?" + key + "=S3cret&getStatus"))
          << key;
    }
  }
}

}  // namespace
