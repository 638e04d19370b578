// The configuration file's format, written and read back (see config_file.h).
#include "broker/config_file.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/xml.h"

namespace {

constexpr char kSeparator[] = "# ----------------------------------------------\n\n";

// The broker's log_type directive for a broker debug level; empty when the level
// selects none.
const char* logTypeLine(int32_t level) {
  switch (level) {
    case 1: return "log_type error\n";
    case 2: return "log_type warning\n";
    case 3: return "log_type notice\n";
    case 4: return "log_type information\n";
    case 5: return "log_type all\n";
    default: return "";
  }
}

std::string localTimeText(time_t now) {
  struct tm local;
  char text[32] = "";
  if (localtime_r(&now, &local) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// White space as the ECMAScript class \s sees it in the "C" locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Searches the line for `key`, white space, "=", white space, one or more digits
// (the ECMAScript pattern "<key>\s*=\s*(\d+)", leftmost match, greedy) and stores
// the digits. Scanned by hand rather than with std::regex: libstdc++'s matcher
// recurses once per character and overflows the stack on a run of some 30000
// digits or spaces, which an uploaded configuration file can hold; the daemon
// would then crash at every start.
bool findHeaderNumber(const std::string& line, const std::string& key, std::string* digits) {
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    if (i == start) continue;
    *digits = line.substr(start, i - start);
    return true;
  }
  return false;
}

// The header's level when the line holds one from 0 to 5; larger values are
// ignored. std::out_of_range when the number does not fit a signed 32-bit
// integer, which ends the whole read.
bool headerLevel(const std::string& line, const std::string& key, int32_t* level) {
  std::string digits;
  if (!findHeaderNumber(line, key, &digits)) return false;
  int32_t value = std::stoi(digits);
  if (value > 5) return false;
  *level = value;
  return true;
}

// "<directive> <value>" with nothing else on the line but trailing white space
// and, where `argument` allows, one more word (the listener's bind address);
// stores the value text.
bool directiveValue(const std::string& line, const std::string& directive, bool argument,
                    std::string* value) {
  if (line.compare(0, directive.size(), directive) != 0) return false;
  size_t i = directive.size();
  if (i == line.size() || line[i] != ' ') return false;
  ++i;
  size_t end = line.size();
  while (end > i && isSpace(line[end - 1])) --end;
  if (end == i) return false;
  std::string text = line.substr(i, end - i);
  size_t space = text.find(' ');
  if (argument && space != std::string::npos) {
    if (text.find_first_of(" \t", space + 1) != std::string::npos) return false;
    text.resize(space);
  }
  *value = text;
  return !value->empty() && value->find_first_of(" \t") == std::string::npos;
}

bool parseInt32(const std::string& text, int32_t* number) {
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 10) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  if (text[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

}  // namespace

std::string configFileText(const BrokerSettings& settings, const std::string& usersPath,
                           const ConfigFileHeader& header) {
  std::string text;
  text += "# Mosquitto MQTT Broker S/N: " + header.serialNumber + "\n";
  text += "# Modified: " + localTimeText(header.modified) + "\n";
  text += "# DEBUG_LEVEL = " + std::to_string(header.debugLevel) + "\n";
  text += "# MOSQUITTO_DEBUG_LEVEL = " + std::to_string(settings.brokerDebugLevel) + "\n";
  text += kSeparator;
  text += std::string("per_listener_settings ") + boolText(settings.perListenerSettings) + "\n";
  text += "listener " + std::to_string(settings.listener) + "\n";
  text += std::string("allow_anonymous ") + boolText(settings.allowAnonymous) + "\n";
  text += "password_file " + usersPath + "\n";
  text += "max_packet_size " + std::to_string(settings.maxPacketSize) + "\n";
  text += "memory_limit " + std::to_string(settings.memoryLimit) + "\n";
  text += "max_connections " + std::to_string(settings.maxConnections) + "\n";
  text += logTypeLine(settings.brokerDebugLevel);
  text += kSeparator;
  text += bridgeConfigText(settings.bridge, header.serialNumber, header.bridgeCaPath);
  return text;
}

bool saveConfigFile(const std::string& path, const BrokerSettings& settings,
                    const std::string& usersPath, const ConfigFileHeader& header) {
  // The broker reads this file whenever it starts, possibly while we write it:
  // replace it whole so it never sees a truncated file.
  std::string error;
  // Only the broker, running as this user, needs to read a password.
  const mode_t mode = settings.bridge.remotePassword.empty() ? defaultFileMode() : 0600;
  if (!replaceFile(path, configFileText(settings, usersPath, header), mode, &error)) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write config file: %s", kLogSource, "saveConfig",
             path.c_str());
    DIAG_LOG(kLogFailure, "%s/%s: %s", kLogSource, "saveConfig", error.c_str());
    return false;
  }
  DIAG_LOG(kLogTrace, "%s/%s: Write config file: %s", kLogSource, "saveConfig", path.c_str());
  return true;
}

bool loadConfigFile(const std::string& path, BrokerSettings* settings) {
  std::ifstream file(path);
  BridgeConfigReader bridge;
  try {
    std::string line;
    while (std::getline(file, line)) {
      DIAG_LOG(kLogTrace, "%s/%s: Read config line: %s ", kLogSource, "loadConfig",
               redactBridgeLine(line).c_str());
      parseDebugLevel(line);
      parseBrokerDebugLevel(line, settings);
      parseDirective(line, settings);
      bridge.parseLine(line, &settings->bridge);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void parseDebugLevel(const std::string& line) {
  int32_t value;
  if (!headerLevel(line, "# DEBUG_LEVEL", &value)) return;
  debugLevel = value;
  DIAG_LOG(kLogEvent, "Change DEBUG_LEVEL=%d", value);
}

void parseBrokerDebugLevel(const std::string& line, BrokerSettings* settings) {
  int32_t value;
  if (!headerLevel(line, "# MOSQUITTO_DEBUG_LEVEL", &value)) return;
  settings->brokerDebugLevel = value;
  DIAG_LOG(kLogEvent, "Change MOSQUITTO_DEBUG_LEVEL=%d", value);
}

void parseDirective(const std::string& line, BrokerSettings* settings) {
  const std::pair<const char*, int32_t*> numbers[] = {
      {"listener", &settings->listener},
      {"max_packet_size", &settings->maxPacketSize},
      {"memory_limit", &settings->memoryLimit},
      {"max_connections", &settings->maxConnections},
  };
  const std::pair<const char*, bool*> flags[] = {
      {"per_listener_settings", &settings->perListenerSettings},
      {"allow_anonymous", &settings->allowAnonymous},
  };
  std::string value;
  for (const auto& [directive, field] : numbers) {
    bool listenerLine = field == &settings->listener;
    if (directiveValue(line, directive, listenerLine, &value)) parseInt32(value, field);
  }
  for (const auto& [directive, field] : flags) {
    if (directiveValue(line, directive, false, &value) && (value == "true" || value == "false")) {
      *field = value == "true";
    }
  }
}
