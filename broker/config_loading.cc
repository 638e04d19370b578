// Start-up loading (qev_mosquitto): creates the configuration file and the user
// file when they are missing and reads the debug levels and the broker settings
// back from the configuration file. Main thread, once, before any other thread
// exists.
#include "broker/broker_manager.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/subprocess.h"

namespace {

constexpr char kDefaultAccount[] = "axis_mqtt_default";
constexpr int kDefaultPasswordLength = 32;

constexpr char kPasswordAlphabet[] =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789"
    "!@#$%^&*()";
constexpr int kPasswordAlphabetSize = sizeof kPasswordAlphabet - 1;
static_assert(kPasswordAlphabetSize == 72, "password alphabet");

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

void BrokerManager::parseDirective(const std::string& line) {
  const std::pair<const char*, int32_t*> numbers[] = {
      {"listener", &listener},
      {"max_packet_size", &maxPacketSize},
      {"memory_limit", &memoryLimit},
      {"max_connections", &maxConnections},
  };
  const std::pair<const char*, bool*> flags[] = {
      {"per_listener_settings", &perListenerSettings},
      {"allow_anonymous", &allowAnonymous},
  };
  std::string value;
  for (const auto& [directive, field] : numbers) {
    bool listenerLine = field == &listener;
    if (directiveValue(line, directive, listenerLine, &value)) parseInt32(value, field);
  }
  for (const auto& [directive, field] : flags) {
    if (directiveValue(line, directive, false, &value) && (value == "true" || value == "false")) {
      *field = value == "true";
    }
  }
}

bool BrokerManager::loadConfig() {
  // Step 1: a missing configuration file is written from the defaults.
  if (!configFileExists()) {
    DIAG_LOG(kLogFailure, "No config file - make default");
    saveConfig();
  }

  // Step 2: a missing user file gets the default account. The file holds a
  // plain-text password until the tool hashes it, so it is created 0700 from
  // the first byte.
  if (!fileExists(usersPath)) {
    std::string content =
        std::string(kDefaultAccount) + ":" + generatePassword(kDefaultPasswordLength) + "\n";
    std::string error;
    if (!replaceFile(usersPath, content, 0700, &error)) {
      DIAG_LOG(kLogFailure, "%s/%s: Can't write users file %s: %s", kLogSource, "loadConfig",
               usersPath.c_str(), error.c_str());
    }
    if (!exitedCleanly(runProcess({passwdTool, optUpgrade, usersPath}))) {
      DIAG_LOG(kLogFailure, "Can't upgrade users.txt file");
    }
  }

  // Step 3: read the debug levels and the settings back. The settings must be
  // the ones the broker runs with: starting from the built-in values instead
  // would show the operator the wrong port, and the next save of anything would
  // silently put the broker back on the built-in settings.
  std::ifstream file(configPath);
  try {
    std::string line;
    while (std::getline(file, line)) {
      DIAG_LOG(kLogTrace, "%s/%s: Read config line: %s ", kLogSource, "loadConfig", line.c_str());
      parseDebugLevel(line);
      parseBrokerDebugLevel(line);
      parseDirective(line);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool BrokerManager::configFileExists() const { return fileExists(configPath); }

void BrokerManager::parseDebugLevel(const std::string& line) {
  int32_t value;
  if (!headerLevel(line, "# DEBUG_LEVEL", &value)) return;
  debugLevel = value;
  DIAG_LOG(kLogEvent, "Change DEBUG_LEVEL=%d", value);
}

void BrokerManager::parseBrokerDebugLevel(const std::string& line) {
  int32_t value;
  if (!headerLevel(line, "# MOSQUITTO_DEBUG_LEVEL", &value)) return;
  brokerDebugLevel = value;
  DIAG_LOG(kLogEvent, "Change MOSQUITTO_DEBUG_LEVEL=%d", value);
}

bool fileExists(const std::string& path) {
  std::ifstream file(path);
  return file.is_open();
}

std::string generatePassword(int length) {
  if (length <= 0) return {};
  // A fresh generator per call, from one value of the system's random device.
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> index(0, kPasswordAlphabetSize - 1);
  std::string password;
  password.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) password += kPasswordAlphabet[index(generator)];
  return password;
}
