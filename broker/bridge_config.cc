// The bridge's block of the configuration file, written and read back through
// the rows of block_setting_table.h, and its secrets hidden in downloads and
// trace lines (see bridge.h).
#include "broker/bridge.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "broker/block_setting_table.h"
#include "util/text.h"

namespace {

constexpr char kBlockEnabled[] = "# BRIDGE = enabled";
constexpr char kBlockDisabled[] = "# BRIDGE = disabled";
constexpr char kBlockEnd[] = "# ----------------------------------------------";

// Before, between and after the rows' lines (their file order).
const BlockLines kFixedLines[] = {
    {10, std::string("connection ") + kBridgeConnectionName + "\n"},
    // Keep the session at both ends, so messages queue while the link is down.
    {60, "cleansession false\n"},
    // Reconnect after 1 s at first, backing off to at most 10 s.
    {70, "restart_timeout 1 10\n"},
    // The link's state and errors are read from these two kinds of lines.
    {100, "log_type error\nlog_type notice\n"},
};

}  // namespace

// --- Configuration file ------------------------------------------------------------

std::string bridgeConfigText(const BridgeSettings& settings, const std::string& serial,
                             const std::string& caPath) {
  if (settings == BridgeSettings()) return "";
  BrokerSettings all;
  all.bridge = settings;
  std::string text = std::string(settings.enabled ? kBlockEnabled : kBlockDisabled) + "\n";
  text += blockFileBody(BlockSettingRow::Block::kBridge, all, {serial, caPath, TlsPaths()},
                        {std::begin(kFixedLines), std::end(kFixedLines)}, settings.enabled);
  text += std::string(kBlockEnd) + "\n\n";
  return text;
}

std::string withoutBridgeBlock(const std::string& text) {
  return withoutMarkedBlock(text, kBlockEnabled, kBlockDisabled);
}

namespace {

// The directives of the secret rows' lines ("remote_password ").
std::vector<std::string> secretDirectives() {
  std::vector<std::string> directives;
  for (const BlockSettingRow& row : blockSettingRows(BlockSettingRow::Block::kBridge)) {
    if (row.secret && row.directive != nullptr) directives.push_back(std::string(row.directive) + " ");
  }
  return directives;
}

}  // namespace

std::string redactBridgeLine(const std::string& line) {
  for (const std::string& directive : secretDirectives()) {
    size_t at = line.find(directive);
    if (at != std::string::npos) return line.substr(0, at) + directive + "******";
  }
  return line;
}

namespace {

// Calls `change` with each line (without its "\n") that sets a secret, and
// the offset of the value; the returned text replaces the value.
template <typename Change>
std::string editPasswordLines(const std::string& text, Change change) {
  const std::vector<std::string> directives = secretDirectives();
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
    for (const std::string& directive : directives) {
      if (line.compare(value, directive.size(), directive) == 0) {
        value += directive.size();
        line = line.substr(0, value) + change(line.substr(value));
        break;
      }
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
  BrokerSettings all;
  all.bridge = std::move(*settings);
  readBlockLine(BlockSettingRow::Block::kBridge,
                line.compare(0, 2, "# ") == 0 ? line.substr(2) : line, &all);
  *settings = std::move(all.bridge);
}
