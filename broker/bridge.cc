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

#include "util/base64.h"
#include "util/process_info.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

constexpr size_t kMaxCredentialBytes = 256;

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

std::string brokerTextError(const std::string& text, const char* what) {
  const char* why = refusedBrokerText(text);
  return why == nullptr ? std::string() : std::string(what) + " " + why;
}

bool BridgeTopic::operator==(const BridgeTopic& other) const {
  return pattern == other.pattern && direction == other.direction && qos == other.qos &&
         localPrefix == other.localPrefix && remotePrefix == other.remotePrefix;
}

bool BridgeSettings::operator==(const BridgeSettings& other) const {
  return enabled == other.enabled && address == other.address && port == other.port &&
         remoteUsername == other.remoteUsername && remotePassword == other.remotePassword &&
         topics == other.topics && tls == other.tls && uploadedCa == other.uploadedCa &&
         clientId == other.clientId;
}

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

std::string checkBridgeComplete(const BridgeSettings& settings, bool caFileExists) {
  if (settings.address.empty()) return "set the central broker's address first";
  if (settings.topics.empty()) return "set at least one topic rule first";
  if (settings.tls && settings.uploadedCa && !caFileExists) {
    return "upload the CA certificate first, or check against the system's CA store";
  }
  return "";
}

namespace {

// "true"/"1" or "false"/"0".
bool parseSwitch(const std::string& value, bool* flag) {
  if (value == "true" || value == "1") {
    *flag = true;
  } else if (value == "false" || value == "0") {
    *flag = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string applyBridgeSetting(const std::string& name, const std::string& value,
                               BridgeSettings* settings) {
  BridgeSettings next = *settings;
  std::string error;
  if (name == "bridge_enabled") {
    if (!parseSwitch(value, &next.enabled)) error = "bridge_enabled must be true or false";
  } else if (name == "bridge_address") {
    error = checkBridgeAddress(value);
    next.address = value;
  } else if (name == "bridge_port") {
    if (!parseDigits(value, 5, &next.port)) {
      error = "the port must be from 1 to 65535";
    } else {
      error = checkBridgePort(next.port);
    }
  } else if (name == "bridge_remote_username") {
    error = checkBridgeUsername(value);
    next.remoteUsername = value;
  } else if (name == "bridge_remote_password") {
    error = checkBridgePassword(value);
    next.remotePassword = value;
  } else if (name == "bridge_topics") {
    error = parseBridgeTopics(value, &next.topics);
  } else if (name == "bridge_tls") {
    if (!parseSwitch(value, &next.tls)) error = "bridge_tls must be true or false";
  } else if (name == "bridge_tls_ca") {
    if (value == "system" || value == "uploaded") {
      next.uploadedCa = value == "uploaded";
    } else {
      error = "bridge_tls_ca must be system or uploaded";
    }
  } else if (name == "bridge_client_id") {
    error = checkBridgeClientId(value);
    next.clientId = value;
  } else {
    error = "unknown bridge setting " + name;
  }
  if (error.empty() && next.remotePassword.size() > 0 && next.remoteUsername.empty()) {
    error = "set the remote user name before the password";
  }
  if (error.empty()) *settings = next;
  return error;
}

std::string bridgeSettingsXml(const BridgeSettings& settings, const std::string& serial) {
  std::string topics;
  for (const BridgeTopic& topic : settings.topics) {
    topics += xmlTextElement("topic", escapeXmlText(bridgeTopicText(topic)));
  }
  return xmlBoolElement("bridge_enabled", settings.enabled) +
         xmlTextElement("bridge_address", escapeXmlText(settings.address)) +
         xmlIntElement("bridge_port", settings.port) +
         xmlTextElement("bridge_remote_username", escapeXmlText(settings.remoteUsername)) +
         xmlTextElement("bridge_remote_password",
                        settings.remotePassword.empty() ? "" : "******") +
         xmlTextElement("bridge_topics", topics) + xmlBoolElement("bridge_tls", settings.tls) +
         xmlTextElement("bridge_tls_ca", settings.uploadedCa ? "uploaded" : "system") +
         xmlTextElement("bridge_client_id",
                        escapeXmlText(settings.clientId.empty() ? bridgeDefaultClientId(serial)
                                                                : settings.clientId)) +
         xmlBoolElement("bridge_client_id_default", settings.clientId.empty());
}

