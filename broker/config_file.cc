// The configuration file's format, written and read back (see config_file.h).
#include "broker/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "broker/setting_table.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"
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
    while (i < line.size() && isSpaceByte(line[i])) ++i;
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && isSpaceByte(line[i])) ++i;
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
  int32_t value;
  if (!parseInt32(digits, &value)) throw std::out_of_range(key);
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
  while (end > i && isSpaceByte(line[end - 1])) --end;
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

// Header line keys, by the text the line starts with.
const std::pair<const char*, const char*> kHeaderKeys[] = {
    {"# Mosquitto MQTT Broker S/N:", "serial"},
    {"# Modified:", "modified"},
    {"# DEBUG_LEVEL", "debug_level"},
    {"# MOSQUITTO_DEBUG_LEVEL", "broker_debug_level"},
};

// The places of the two file names among the settings' lines (SettingRow::fileOrder).
constexpr int kPasswordFileOrder = 30;
constexpr int kAclFileOrder = 40;


// A value read back is taken only when the setter would take it, or when it is
// the built-in default the daemon writes itself.
void takeNumber(const char* directive, const std::string& text, SettingRange range,
                int32_t builtIn, int32_t* field) {
  int32_t number;
  if (!parseInt32(text, &number)) return;
  if (!range.contains(number) && number != builtIn) {
    DIAG_LOG(kLogFailure, "%s/%s: %s %d is out of range (%d to %d); not taken", kLogSource,
             "loadConfig", directive, number, range.low, range.high);
    return;
  }
  *field = number;
}

}  // namespace

bool BrokerSettings::operator==(const BrokerSettings& other) const {
  for (const SettingRow& row : settingRows()) {
    const bool same = row.kind == SettingRow::Kind::kNumber ? this->*row.number == other.*row.number
                                                            : this->*row.flag == other.*row.flag;
    if (!same) return false;
  }
  return brokerDebugLevel == other.brokerDebugLevel && bridge == other.bridge && tls == other.tls;
}

bool isHeaderKey(const std::string& key) {
  for (const auto& header : kHeaderKeys) {
    if (key == header.second) return true;
  }
  return false;
}

const char* headerLineKey(const std::string& line) {
  for (const auto& [prefix, key] : kHeaderKeys) {
    if (line.compare(0, std::strlen(prefix), prefix) != 0) continue;
    // The levels' lines are "<key> = <n>"; a comment that merely starts alike is not.
    size_t i = std::strlen(prefix);
    if (key[0] == 'd' || key[0] == 'b') {
      while (i < line.size() && isSpaceByte(line[i])) ++i;
      if (i == line.size() || line[i] != '=') return "";
    }
    return key;
  }
  return nullptr;
}

std::vector<DaemonLine> daemonOwnedLines(const BrokerSettings& settings,
                                         const std::string& usersPath,
                                         const ConfigFileHeader& header) {
  std::vector<DaemonLine> lines = {
      {"serial", "# Mosquitto MQTT Broker S/N: " + header.serialNumber},
      {"modified", "# Modified: " + localTimeText(header.modified)},
      {"debug_level", "# DEBUG_LEVEL = " + std::to_string(header.debugLevel)},
      {"broker_debug_level",
       "# MOSQUITTO_DEBUG_LEVEL = " + std::to_string(settings.brokerDebugLevel)},
  };
  // The settings' lines and the two file names, in the order of their places.
  std::vector<std::pair<int, DaemonLine>> directives = {
      {kPasswordFileOrder, {"password_file", "password_file " + usersPath}},
      // beside the accounts it governs
      {kAclFileOrder, {"acl_file", "acl_file " + header.aclPath, "password_file"}},
  };
  for (const SettingRow& row : settingRows()) {
    directives.push_back(
        {row.fileOrder, {row.key, settingLine(row, settings), row.fileAfter ? row.fileAfter : ""}});
  }
  std::stable_sort(directives.begin(), directives.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& directive : directives) lines.push_back(std::move(directive.second));
  if (settings.persistence) {
    // The broker rewrites its whole store at each autosave, synced, also when
    // nothing changed, and again when it stops on SIGTERM, so only a power cut
    // (or a crash) loses what changed since the last autosave. Every 5 minutes
    // bounds that loss at 288 writes a day: for a store of 10,000 retained
    // messages of 100 bytes (1.9 MB) about 0.5 GB a day, a small share of what
    // a camera's managed flash endures over its life; a store of a few kB costs
    // a few MB a day. Mosquitto's own 30 minutes writes a sixth as much but can
    // lose half an hour.
    lines.push_back(
        {"persistence_location", "persistence_location " + header.storeLocation, "persistence"});
    lines.push_back({"autosave_interval",
                     "autosave_interval " + std::to_string(kAutosaveIntervalSeconds),
                     "persistence_location"});
  }
  std::string logType = logTypeLine(settings.brokerDebugLevel);
  if (!logType.empty()) {
    logType.pop_back();
    lines.push_back({"log_type", logType});
  }
  return lines;
}

std::string configFileText(const BrokerSettings& settings, const std::string& usersPath,
                           const ConfigFileHeader& header) {
  std::string text;
  bool separated = false;
  for (const DaemonLine& line : daemonOwnedLines(settings, usersPath, header)) {
    if (!separated && !isHeaderKey(line.key)) {
      text += kSeparator;
      separated = true;
    }
    text += line.text + "\n";
  }
  text += kSeparator;
  text += tlsConfigText(settings.tls, header.tlsPaths, header.tlsReady);
  text += bridgeConfigText(settings.bridge, header.serialNumber, header.bridgeCaPath);
  return text;
}

mode_t configFileMode(const std::string& text) {
  return text.find("remote_password") == std::string::npos ? defaultFileMode() : 0600;
}

std::string withAclFileLine(const std::string& text, const std::string& aclPath) {
  bool unterminated;
  const std::vector<std::string> lines = splitLines(text, &unterminated);
  size_t passwordFile = std::string::npos;
  int listeners = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string_view word = firstWord(lines[n]);
    if (word == "listener" && ++listeners == 2) break;  // the operator's block
    if (word == "acl_file") return text;
    if (word == "password_file" && passwordFile == std::string::npos) passwordFile = n;
  }
  if (passwordFile == std::string::npos) return text;
  const std::string& line = lines[passwordFile];
  const bool crlf = !line.empty() && line.back() == '\r';
  std::string result;
  for (size_t n = 0; n < lines.size(); ++n) {
    result += lines[n];
    if (n + 1 < lines.size() || !unterminated) result += '\n';
    if (n == passwordFile) {
      if (n + 1 == lines.size() && unterminated) result += '\n';
      result += "acl_file " + aclPath + (crlf ? "\r\n" : "\n");
    }
  }
  return result;
}

bool loadConfigFile(const std::string& path, BrokerSettings* settings) {
  std::string text;
  int error = readFileText(path, &text);
  if (error != 0 && error != ENOENT) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't read config file %s: %s; left as it is", kLogSource,
             "loadConfig", path.c_str(), std::strerror(error));
  }
  bool unterminated;
  int listeners = 0;
  BridgeConfigReader bridge;
  // A file without the TLS block has the listener off (after a rollback, too).
  settings->tls = TlsSettings();
  TlsConfigReader tls;
  try {
    for (const std::string& line : splitLines(text, &unterminated)) {
      DIAG_LOG(kLogTrace, "%s/%s: Read config line: %s ", kLogSource, "loadConfig",
               redactBridgeLine(line).c_str());
      parseDebugLevel(line);
      parseBrokerDebugLevel(line, settings);
      // A second listener block is the operator's: its settings are not ours.
      if (firstWord(line) == "listener") ++listeners;
      if (listeners < 2) parseDirective(line, settings);
      bridge.parseLine(line, &settings->bridge);
      tls.parseLine(line, &settings->tls);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

namespace {

// A TCP port 1-65535 in decimal digits only; 0 otherwise.
int portNumber(const std::string& word) {
  int32_t port = 0;
  return parseDigits(word, 5, &port) && port <= 65535 ? port : 0;
}

}  // namespace

std::vector<BrokerListener> brokerListeners(const std::string& configText) {
  std::vector<BrokerListener> listeners;
  int defaultPort = 0;
  std::string bindAddress;
  for (const std::string& line : splitLines(configText)) {
    const std::vector<std::string> words = splitWords(line, " \t\r");
    if (words.size() < 2) continue;
    if (words[0] == "listener" && portNumber(words[1]) != 0) {
      listeners.push_back({portNumber(words[1]), words.size() >= 3 ? words[2] : ""});
    } else if (words[0] == "port") {
      defaultPort = portNumber(words[1]);
    } else if (words[0] == "bind_address") {
      bindAddress = words[1];
    }
  }
  if (defaultPort != 0) listeners.insert(listeners.begin(), {defaultPort, bindAddress});
  return listeners;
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
  const BrokerSettings builtIn;
  std::string value;
  for (const SettingRow& row : settingRows()) {
    if (!directiveValue(line, row.key, row.lineArgument, &value)) continue;
    if (row.kind == SettingRow::Kind::kNumber) {
      takeNumber(row.key, value, row.range, builtIn.*row.number, &(settings->*row.number));
    } else if (value == "true" || value == "false") {
      settings->*row.flag = value == "true";
    }
  }
}
