// The bridge's block of the configuration file, written and read back, and
// its password hidden in downloads and trace lines (see bridge.h).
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

constexpr char kBlockEnabled[] = "# BRIDGE = enabled";
constexpr char kBlockDisabled[] = "# BRIDGE = disabled";
constexpr char kBlockEnd[] = "# ----------------------------------------------";

}  // namespace

// --- Configuration file ------------------------------------------------------------

std::string bridgeConfigText(const BridgeSettings& settings, const std::string& serial,
                             const std::string& caPath) {
  if (settings == BridgeSettings()) return "";
  const std::string off = settings.enabled ? "" : "# ";
  std::string text = std::string(settings.enabled ? kBlockEnabled : kBlockDisabled) + "\n";
  text += off + "connection " + kBridgeConnectionName + "\n";
  text += off + "address " + settings.address + ":" + std::to_string(settings.port) + "\n";
  text += off + "remote_clientid " +
          (settings.clientId.empty() ? bridgeDefaultClientId(serial) : settings.clientId) + "\n";
  if (!settings.remoteUsername.empty()) {
    text += off + "remote_username " + settings.remoteUsername + "\n";
  }
  if (!settings.remotePassword.empty()) {
    text += off + "remote_password " + settings.remotePassword + "\n";
  }
  // Keep the session at both ends, so messages queue while the link is down.
  text += off + "cleansession false\n";
  // Reconnect after 1 s at first, backing off to at most 10 s.
  text += off + "restart_timeout 1 10\n";
  if (settings.tls) {
    text += off + (settings.uploadedCa ? "bridge_cafile " + caPath
                                       : std::string("bridge_capath ") + kSystemCaPath) +
            "\n";
  }
  for (const BridgeTopic& topic : settings.topics) {
    text += off + "topic " + bridgeTopicText(topic) + "\n";
  }
  // The link's state and errors are read from these two kinds of lines.
  text += off + "log_type error\n";
  text += off + "log_type notice\n";
  text += std::string(kBlockEnd) + "\n\n";
  return text;
}

std::string withoutBridgeBlock(const std::string& text) {
  return withoutMarkedBlock(text, kBlockEnabled, kBlockDisabled);
}

std::string redactBridgeLine(const std::string& line) {
  size_t at = line.find("remote_password ");
  if (at == std::string::npos) return line;
  return line.substr(0, at) + "remote_password ******";
}

namespace {

// Calls `change` with each line (without its "\n") that sets remote_password,
// and the offset of the value; the returned text replaces the value.
template <typename Change>
std::string editPasswordLines(const std::string& text, Change change) {
  std::string out;
  bool unterminated;
  const std::vector<std::string> lines = splitLines(text, &unterminated);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = lines[n];
    std::string ending = n + 1 < lines.size() || !unterminated ? "\n" : "";
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      ending = "\r" + ending;
    }
    size_t value = line.compare(0, 2, "# ") == 0 ? 2 : 0;
    if (line.compare(value, 16, "remote_password ") == 0) {
      value += 16;
      line = line.substr(0, value) + change(line.substr(value));
    }
    out += line + ending;
  }
  return out;
}

}  // namespace

std::string hideBridgePasswords(const std::string& text) {
  return editPasswordLines(text, [](const std::string&) { return std::string("******"); });
}

std::string restoreBridgePassword(const std::string& text, const std::string& password) {
  return editPasswordLines(text, [&](const std::string& value) {
    return value == "******" && !password.empty() ? password : value;
  });
}

void BridgeConfigReader::parseLine(const std::string& line, BridgeSettings* settings) {
  if (line == kBlockEnabled || line == kBlockDisabled) {
    *settings = BridgeSettings();
    settings->enabled = line == kBlockEnabled;
    inBlock_ = true;
    return;
  }
  if (!inBlock_) return;
  if (line.compare(0, 5, "# ---") == 0) {
    inBlock_ = false;
    return;
  }
  std::string directive = line.compare(0, 2, "# ") == 0 ? line.substr(2) : line;
  size_t space = directive.find(' ');
  if (space == std::string::npos) return;
  const std::string name = directive.substr(0, space);
  const std::string value = directive.substr(space + 1);
  if (name == "address") {
    // Read back through the same checks as the keys: a hand-edited value the
    // keys would refuse is left out.
    size_t colon = value.rfind(':');
    int32_t port = 0;
    if (colon != std::string::npos && parseDigits(value.substr(colon + 1), 5, &port) &&
        checkBridgePort(port).empty() && checkBridgeAddress(value.substr(0, colon)).empty()) {
      settings->address = value.substr(0, colon);
      settings->port = port;
    }
  } else if (name == "remote_clientid") {
    settings->clientId = value;
  } else if (name == "remote_username") {
    settings->remoteUsername = value;
  } else if (name == "remote_password") {
    settings->remotePassword = value;
  } else if (name == "bridge_cafile") {
    settings->tls = true;
    settings->uploadedCa = true;
  } else if (name == "bridge_capath") {
    settings->tls = true;
    settings->uploadedCa = false;
  } else if (name == "topic") {
    std::vector<BridgeTopic> rule;
    if (parseBridgeTopics(value, &rule).empty() && rule.size() == 1 &&
        settings->topics.size() < kMaxBridgeTopics) {
      settings->topics.push_back(rule[0]);
    }
  }
}

