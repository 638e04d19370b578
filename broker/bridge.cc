// The bridge's settings: their validation, their setting by name and their
// XML (see bridge.h). The rule grammar is in bridge_topics.cc, the CA upload's
// check in bridge_ca.cc, the file's block in bridge_config.cc and the link's
// state in bridge_link.cc.
#include "broker/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "broker/block_setting_table.h"
#include "util/base64.h"
#include "util/process_info.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

constexpr size_t kMaxCredentialBytes = 256;

// Checks run in this order and the first failure is the answer, so a 300-byte name with a tab
// reports only its length; an empty text passes every check.
std::string checkCredential(const std::string& text, const char* what) {
  if (text.size() > kMaxCredentialBytes) {
    return std::string(what) + " is longer than " + std::to_string(kMaxCredentialBytes) +
           " bytes";
  }
  if (hasControlByte(text)) return std::string(what) + " must not hold control characters";
  std::string error = brokerTextError(text, what);
  if (!error.empty()) return error;
  // The broker drops white space at either end of a value.
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) {
    return std::string(what) + " must not begin or end with a space";
  }
  return "";
}

}  // namespace

// refusedBrokerText gives nullptr for acceptable text; otherwise the reason is prefixed by `what`
// and a space, e.g. "the remote password " + reason.
std::string brokerTextError(const std::string& text, const char* what) {
  const char* why = refusedBrokerText(text);
  return why == nullptr ? std::string() : std::string(what) + " " + why;
}

bool BridgeTopic::operator==(const BridgeTopic& other) const {
  return pattern == other.pattern && direction == other.direction && qos == other.qos &&
         localPrefix == other.localPrefix && remotePrefix == other.remotePrefix;
}

// Compares every field, topics rule by rule; bridgeConfigText relies on this to write nothing for
// default settings, and a read-back file is judged by it.
bool BridgeSettings::operator==(const BridgeSettings& other) const {
  return enabled == other.enabled && address == other.address && port == other.port &&
         remoteUsername == other.remoteUsername && remotePassword == other.remotePassword &&
         topics == other.topics && tls == other.tls && uploadedCa == other.uploadedCa &&
         clientId == other.clientId;
}

// Keeps the same bytes checkBridgeClientId accepts: serial "AB 1\"2" gives "cam-AB12", and a
// serial of only spaces gives "cam-unknown".
std::string bridgeDefaultClientId(const std::string& serial) {
  std::string id = "cam-";
  for (char c : serial) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only what a client id can carry in the configuration file's word.
    if (u > 0x20 && u < 0x7F && c != '"') id += c;
  }
  return id == "cam-" ? "cam-unknown" : id;
}

// --- Validation ------------------------------------------------------------------

std::string checkBridgeAddress(const std::string& address) {
  if (address.empty()) return "the address is empty";
  if (address.size() > 253) return "the address is longer than 253 characters";
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return "the address must be a host name or an IPv4 address (letters, digits, '.', '-')";
  }
  // Runs after the loop, so a non-empty address is certain and front() is valid.
  if (address.front() == '-' || address.front() == '.') {
    return "the address must begin with a letter or a digit";
  }
  return "";
}

std::string checkBridgePort(int32_t port) {
  if (port < 1 || port > 65535) return "the port must be from 1 to 65535";
  return "";
}

std::string checkBridgeUsername(const std::string& name) {
  return checkCredential(name, "the remote user name");
}

std::string checkBridgePassword(const std::string& password) {
  return checkCredential(password, "the remote password");
}

// An empty id passes, since empty stands for the default made from the serial number.
std::string checkBridgeClientId(const std::string& id) {
  if (id.size() > 128) return "the client id is longer than 128 characters";
  for (char c : id) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"') {
      return "the client id must be printable ASCII without spaces or quotes";
    }
  }
  return "";
}

// Each condition is checked in turn and only the first missing one is reported; the CA file
// matters only when TLS and the uploaded CA are both chosen.
std::string checkBridgeComplete(const BridgeSettings& settings, bool caFileExists) {
  if (settings.address.empty()) return "set the central broker's address first";
  if (settings.topics.empty()) return "set at least one topic rule first";
  if (settings.tls && settings.uploadedCa && !caFileExists) {
    return "upload the CA certificate first, or check against the system's CA store";
  }
  return "";
}

std::string checkBridgeCredentials(const BridgeSettings& settings) {
  // A user name without a password is accepted; only the reverse is refused.
  if (!settings.remotePassword.empty() && settings.remoteUsername.empty()) {
    return "set the remote user name before the password";
  }
  return "";
}

std::string applyBridgeSetting(const std::string& name, const std::string& value,
                               BridgeSettings* settings) {
  const BlockSettingRow* row = findBlockSettingRow(name);
  // A TLS listener's key is found by findBlockSettingRow too, so the block is checked to keep this
  // call to bridge rows.
  if (row == nullptr || row->block != BlockSettingRow::Block::kBridge) {
    return "unknown bridge setting " + name;
  }
  // Works on a copy because applyBlockSetting stores a value even when its check refuses it;
  // *settings changes only when both checks pass. The copy's other blocks stay at their defaults.
  BrokerSettings next;
  next.bridge = *settings;
  std::string error = applyBlockSetting(*row, value, &next);
  if (error.empty()) error = checkBridgeCredentials(next.bridge);
  if (error.empty()) *settings = next.bridge;
  return error;
}

std::string bridgeSettingsXml(const BridgeSettings& settings, const std::string& serial) {
  // The rest of `all` keeps its defaults; only the bridge part feeds the kBridge rows.
  BrokerSettings all;
  all.bridge = settings;
  return blockSettingsXml(BlockSettingRow::Block::kBridge, all, serial);
}
