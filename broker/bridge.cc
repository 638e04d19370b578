// The bridge's settings, their block of the configuration file and the link's
// state (see bridge.h).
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
constexpr char kConnectionName[] = "central";
constexpr size_t kMaxTopicBytes = 1024;
constexpr size_t kMaxCredentialBytes = 256;

// What the broker refuses in any line of its file ("Malformed UTF-8 in
// configuration"), after which it does not start at all: the reason, or empty.
std::string brokerTextError(const std::string& text, const char* what) {
  const char* why = refusedBrokerText(text);
  return why == nullptr ? std::string() : std::string(what) + " " + why;
}

// What a topic word may hold in the configuration file: the broker splits the
// line at spaces, and "" stands for an empty prefix.
std::string checkTopicWord(const std::string& word, const char* what) {
  if (word.size() > kMaxTopicBytes) {
    return std::string(what) + " is longer than " + std::to_string(kMaxTopicBytes) + " bytes";
  }
  if (word.find(' ') != std::string::npos || hasControlByte(word)) {
    return std::string(what) + " must not hold spaces or control characters";
  }
  if (word.find('"') != std::string::npos) return std::string(what) + " must not hold a quote";
  return brokerTextError(word, what);
}

std::string checkPattern(const std::string& pattern) {
  if (pattern.empty()) return "the topic pattern is empty";
  std::string error = checkTopicWord(pattern, "the topic pattern");
  if (!error.empty()) return error;
  size_t start = 0;
  while (true) {
    size_t end = pattern.find('/', start);
    std::string level = pattern.substr(start, end == std::string::npos ? end : end - start);
    if (level.find('#') != std::string::npos && (level != "#" || end != std::string::npos)) {
      return "'#' must stand alone as the last level of the topic pattern";
    }
    if (level.find('+') != std::string::npos && level != "+") {
      return "'+' must stand alone as a level of the topic pattern";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::string checkPrefix(const std::string& prefix, const char* what) {
  std::string error = checkTopicWord(prefix, what);
  if (!error.empty()) return error;
  if (prefix.find_first_of("+#") != std::string::npos) {
    return std::string(what) + " must not hold the wildcards '+' or '#'";
  }
  return "";
}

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

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string prefixWord(const std::string& prefix) { return prefix.empty() ? "\"\"" : prefix; }
std::string wordPrefix(const std::string& word) { return word == "\"\"" ? "" : word; }

bool parseQos(const std::string& word, int32_t* qos) {
  if (word != "0" && word != "1" && word != "2") return false;
  *qos = word[0] - '0';
  return true;
}

// Splits "<epoch>: <text>" as the broker writes its log lines.
bool splitLogLine(const std::string& line, time_t* when, std::string* text) {
  size_t colon = line.find(": ");
  if (colon == std::string::npos || colon == 0 || colon > 20) {
    *when = 0;
    *text = line;
    return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      *when = 0;
      *text = line;
      return false;
    }
  }
  *when = static_cast<time_t>(std::strtoll(line.c_str(), nullptr, 10));
  *text = line.substr(colon + 2);
  return true;
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// True for "<start><reason><end>" with a reason that holds no ':', so that a
// client id that begins with the bridge's and goes on with ": ..." does not
// pass for it.
bool fixedFormWithReason(const std::string& text, const std::string& start, const char* end) {
  const size_t endSize = std::char_traits<char>::length(end);
  if (!startsWith(text, start) || text.size() < start.size() + endSize) return false;
  if (text.compare(text.size() - endSize, endSize, end) != 0) return false;
  return text.find(':', start.size()) >= text.size() - endSize;
}

// An error the broker logs about its bridge: a refusal by the central broker, a
// failure to connect or to agree on TLS (2), or only the bridge's connection
// dropped or closed (1); 0 for other lines. Only the bridge's own lines count:
// the forms that start with what no client can write at the start of a line,
// and the client lines in their exact form with exactly the bridge's local id,
// so that no client's id or topic can forge the link's state.
int bridgeErrorWeight(const std::string& text, const std::string& clientId) {
  for (const char* start : {"Connection Refused", "OpenSSL Error", "Error creating bridge",
                            "Error in initial bridge registration"}) {
    if (startsWith(text, start)) return 2;
  }
  if (clientId.empty()) return 0;
  const std::string client = "Client local." + clientId;
  for (const char* end : {" closed its connection.", " disconnected.",
                          " disconnected, not authorised.",
                          " has exceeded timeout, disconnecting."}) {
    if (text == client + end) return 1;
  }
  if (fixedFormWithReason(text, client + " disconnected: ", ".") ||
      fixedFormWithReason(text, "Bad socket read/write on client local." + clientId + ": ", "") ||
      text == std::string("Bridge connection ") + kConnectionName +
                  " has exceeded idle timeout, disconnecting.") {
    return 1;
  }
  return 0;
}

}  // namespace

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

std::string parseBridgeTopics(const std::string& text, std::vector<BridgeTopic>* topics) {
  std::vector<BridgeTopic> rules;
  size_t start = 0;
  size_t number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    const std::string where = "topic rule " + std::to_string(number) + ": ";
    if (hasControlByte(line)) return where + "control characters are not allowed";
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    if (words.size() < 3 || words.size() > 5) {
      return where + "write <pattern> <out|in|both> <QoS 0-2> [<local prefix> [<remote prefix>]]";
    }
    BridgeTopic rule;
    rule.pattern = words[0];
    std::string error = checkPattern(rule.pattern);
    if (!error.empty()) return where + error;
    rule.direction = words[1];
    if (rule.direction != "out" && rule.direction != "in" && rule.direction != "both") {
      return where + "the direction must be out, in or both";
    }
    if (!parseQos(words[2], &rule.qos)) return where + "the QoS must be 0, 1 or 2";
    if (words.size() > 3) rule.localPrefix = wordPrefix(words[3]);
    if (words.size() > 4) rule.remotePrefix = wordPrefix(words[4]);
    error = checkPrefix(rule.localPrefix, "the local prefix");
    if (error.empty()) error = checkPrefix(rule.remotePrefix, "the remote prefix");
    if (!error.empty()) return where + error;
    rules.push_back(rule);
    if (rules.size() > kMaxBridgeTopics) {
      return "at most " + std::to_string(kMaxBridgeTopics) + " topic rules";
    }
  }
  *topics = rules;
  return "";
}

std::string bridgeTopicText(const BridgeTopic& topic) {
  std::string text = topic.pattern + " " + topic.direction + " " + std::to_string(topic.qos);
  if (!topic.localPrefix.empty() || !topic.remotePrefix.empty()) {
    text += " " + prefixWord(topic.localPrefix) + " " + prefixWord(topic.remotePrefix);
  }
  return text;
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

constexpr char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertificateEnd[] = "-----END CERTIFICATE-----";

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The body of a certificate block: standard base64 in whole groups, "=" only
// as the padding of the last, decoding to a DER sequence (what every X.509
// certificate is).
bool isCertificateBody(const std::string& body) {
  if (body.empty() || body.size() % 4 != 0) return false;
  const size_t pad = body.size() - body.find_last_not_of('=') - 1;
  if (pad > 2) return false;
  for (size_t i = 0; i + pad < body.size(); ++i) {
    if (!isBase64Character(body[i])) return false;
  }
  try {
    const std::string der = Base64Codec::base64Decode(body);
    return der.size() > 2 && static_cast<unsigned char>(der[0]) == 0x30;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string checkCaCertificate(const std::string& text, std::string* certificates) {
  const std::string notPem =
      "the file is not a PEM certificate (-----BEGIN CERTIFICATE----- ... -----END CERTIFICATE-----)";
  std::string kept;
  std::string body;
  std::string blockLines;
  bool inBlock = false;
  for (std::string line : splitLines(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    if (!inBlock) {
      // Text around the blocks (a name, openssl's dump) is left out.
      if (line == kCertificateBegin) {
        inBlock = true;
        body.clear();
        blockLines.clear();
      } else if (line.compare(0, 11, "-----BEGIN ") == 0) {
        // A key pasted with the certificate must never be stored, nor passed on.
        if (line.find("PRIVATE KEY") != std::string::npos) {
          return "the file holds a private key: upload the CA certificate only";
        }
        return "the file holds a PEM block that is not a certificate";
      } else if (line.compare(0, 9, "-----END ") == 0) {
        return notPem;
      }
      continue;
    }
    if (line == kCertificateEnd) {
      if (!isCertificateBody(body)) return "a certificate block is not base64 of a certificate";
      kept += std::string(kCertificateBegin) + "\n" + blockLines + kCertificateEnd + "\n";
      inBlock = false;
    } else if (line.compare(0, 5, "-----") == 0) {
      return "a certificate block is not closed by -----END CERTIFICATE-----";
    } else {
      body += line;
      blockLines += line + "\n";
    }
  }
  if (inBlock) return "a certificate block is not closed by -----END CERTIFICATE-----";
  if (kept.empty()) return notPem;
  *certificates = std::move(kept);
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

bool parsePort(const std::string& value, int32_t* port) { return parseDigits(value, 5, port); }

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
    if (!parsePort(value, &next.port)) {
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

// --- Configuration file ------------------------------------------------------------

std::string bridgeConfigText(const BridgeSettings& settings, const std::string& serial,
                             const std::string& caPath) {
  if (settings == BridgeSettings()) return "";
  const std::string off = settings.enabled ? "" : "# ";
  std::string text = std::string(settings.enabled ? kBlockEnabled : kBlockDisabled) + "\n";
  text += off + "connection " + kConnectionName + "\n";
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
  std::string out;
  bool inBlock = false;
  bool afterBlock = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    start = end;
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    if (!inBlock && (bare == kBlockEnabled || bare == kBlockDisabled)) {
      inBlock = true;
      continue;
    }
    if (inBlock) {
      if (bare.compare(0, 5, "# ---") == 0) {
        inBlock = false;
        afterBlock = true;
      }
      continue;
    }
    if (afterBlock && bare.empty()) {
      afterBlock = false;
      continue;
    }
    afterBlock = false;
    out += line;
  }
  return out;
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
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::string ending = end < text.size() ? "\n" : "";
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
    start = end + 1;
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
    if (colon != std::string::npos && parsePort(value.substr(colon + 1), &port) &&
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

// --- Link state ---------------------------------------------------------------------

bool linkSocketEstablished(pid_t pid, int32_t remotePort) {
  return pid > 0 && establishedTcpConnections(pid, remotePort) > 0;
}

BridgeLink bridgeLinkState(bool socketEstablished, const std::vector<std::string>& output,
                           const std::string& clientId) {
  BridgeLink link;
  size_t lastAttempt = 0;  // index + 1 of the last connection attempt, 0 when none
  size_t lastError = 0;    // index + 1 of the last error line
  int weight = 0;          // of the error shown, since the last attempt
  time_t attemptTime = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    time_t when;
    std::string text;
    splitLogLine(output[i], &when, &text);
    if (text.compare(0, 17, "Connecting bridge") == 0) {
      lastAttempt = i + 1;
      attemptTime = when;
      weight = 0;
      continue;
    }
    int lineWeight = bridgeErrorWeight(text, clientId);
    if (lineWeight == 0) continue;
    lastError = i + 1;
    // A dropped connection after a refusal says less than the refusal itself.
    if (lineWeight >= weight) {
      link.lastError = output[i];
      weight = lineWeight;
    }
  }
  link.connected = socketEstablished && (lastError == 0 || lastError < lastAttempt);
  if (link.connected && lastAttempt != 0) link.since = attemptTime;
  // An error before the connection that stands explains nothing any more.
  if (link.connected) link.lastError.clear();
  return link;
}

std::string bridgeLinkXml(const BridgeLink& link) {
  char since[32] = "";
  struct tm local;
  if (link.since != 0 && localtime_r(&link.since, &local) != nullptr) {
    strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
  }
  return xmlBoolElement("connected", link.connected) + xmlTextElement("connected_since", since) +
         xmlTextElement("last_error", escapeXmlText(link.lastError));
}
