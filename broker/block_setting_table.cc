// The bridge's and the TLS listener's settings, one row each (see
// block_setting_table.h).
#include "broker/block_setting_table.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "util/text.h"
#include "util/xml.h"

namespace {

using Row = BlockSettingRow;
using Block = Row::Block;
using Kind = Row::Kind;

// A value in reach of the row (the table's rows only ever read or write
// through these).
template <typename T>
const T& valueOf(T* (*home)(BrokerSettings*), const BrokerSettings& settings) {
  // Each home takes a non-const pointer so one function can serve both writes and reads. Here the
  // cast lets a read use it, and the result is handed back only as a const reference.
  return *home(const_cast<BrokerSettings*>(&settings));
}

// --- The values' homes -------------------------------------------------------

bool* bridgeEnabled(BrokerSettings* s) { return &s->bridge.enabled; }
// Each home returns the address of one field. A row holds it as a function pointer, so a single
// table entry can read and write its value.
std::string* bridgeAddress(BrokerSettings* s) { return &s->bridge.address; }
int32_t* bridgePort(BrokerSettings* s) { return &s->bridge.port; }
std::string* bridgeUsername(BrokerSettings* s) { return &s->bridge.remoteUsername; }
std::string* bridgePassword(BrokerSettings* s) { return &s->bridge.remotePassword; }
bool* bridgeTls(BrokerSettings* s) { return &s->bridge.tls; }
bool* bridgeUploadedCa(BrokerSettings* s) { return &s->bridge.uploadedCa; }
std::string* bridgeClientId(BrokerSettings* s) { return &s->bridge.clientId; }
int32_t* tlsListener(BrokerSettings* s) { return &s->tls.listener; }
bool* tlsRequireCertificate(BrokerSettings* s) { return &s->tls.requireCertificate; }

// --- Checks ----------------------------------------------------------------------

std::string checkPort(int32_t port, const BrokerSettings&) { return checkBridgePort(port); }

// Unlike the bridge port, the TLS port is checked together with settings.listener.
std::string checkTlsPort(int32_t port, const BrokerSettings& settings) {
  return checkTlsListener(port, settings.listener);
}

// --- File lines ------------------------------------------------------------------

std::string line(const Row& row, const std::string& value) {
  // For example, directive "remote_username" and value "bob" give "remote_username bob\n".
  return std::string(row.directive) + " " + value + "\n";
}

// A text's line, left out while the text is empty.
std::string textLine(const Row& row, const BrokerSettings& settings, const BlockFileContext&) {
  const std::string& text = valueOf(row.text, settings);
  // An empty value writes no line at all, so an unset remote password leaves no "remote_password"
  // line.
  return text.empty() ? "" : line(row, text);
}

bool readText(const Row& row, const std::string& directive, const std::string& value,
              BrokerSettings* settings) {
  // False means the directive is not this row's, and readBlockLine goes on to the next row.
  if (directive != row.directive) return false;
  *row.text(settings) = value;
  return true;
}

// The address carries the port: "address <host>:<port>".
std::string addressLine(const Row& row, const BrokerSettings& settings, const BlockFileContext&) {
  // For example, address "central" and port 8883 give "address central:8883\n"; the port row
  // itself writes no line.
  return line(row, settings.bridge.address + ":" + std::to_string(settings.bridge.port));
}

bool readAddress(const Row& row, const std::string& directive, const std::string& value,
                 BrokerSettings* settings) {
  if (directive != row.directive) return false;
  // Read back through the same checks as the keys.
  const size_t colon = value.rfind(':');
  int32_t port = 0;
  if (colon != std::string::npos && parseDigits(value.substr(colon + 1), 5, &port) &&
      checkBridgePort(port).empty() && checkBridgeAddress(value.substr(0, colon)).empty()) {
    settings->bridge.address = value.substr(0, colon);
    settings->bridge.port = port;
  }
  return true;
}

// The client id in effect: the broker needs one.
std::string clientIdLine(const Row& row, const BrokerSettings& settings,
                         const BlockFileContext& context) {
  const std::string& id = settings.bridge.clientId;
  // With no stored id, the default built from the serial is written.
  return line(row, id.empty() ? bridgeDefaultClientId(context.serial) : id);
}

// TLS for the link: the CA the central broker's certificate is checked
// against (the uploaded one, or the system's store) also tells the choice.
constexpr char kCaFile[] = "bridge_cafile";
constexpr char kCaPath[] = "bridge_capath";

std::string caLine(const Row&, const BrokerSettings& settings, const BlockFileContext& context) {
  // Without TLS no CA line is written. With it, bridge_cafile names the uploaded CA and
  // bridge_capath names the system store.
  if (!settings.bridge.tls) return "";
  return settings.bridge.uploadedCa ? std::string(kCaFile) + " " + context.bridgeCaPath + "\n"
                                    : std::string(kCaPath) + " " + kSystemCaPath + "\n";
}

bool readCa(const Row&, const std::string& directive, const std::string&,
            BrokerSettings* settings) {
  // Either directive means TLS is on, and which one it is tells whether the CA was uploaded; the
  // value is ignored.
  if (directive != kCaFile && directive != kCaPath) return false;
  settings->bridge.tls = true;
  settings->bridge.uploadedCa = directive == kCaFile;
  return true;
}

std::string topicLines(const Row& row, const BrokerSettings& settings, const BlockFileContext&) {
  std::string text;
  for (const BridgeTopic& topic : settings.bridge.topics) text += line(row, bridgeTopicText(topic));
  return text;
}

bool readTopic(const Row& row, const std::string& directive, const std::string& value,
               BrokerSettings* settings) {
  if (directive != row.directive) return false;
  // A line is kept only if it parses as exactly one rule and the list is still below
  // kMaxBridgeTopics; otherwise it is dropped.
  std::vector<BridgeTopic> rule;
  if (parseBridgeTopics(value, &rule).empty() && rule.size() == 1 &&
      settings->bridge.topics.size() < kMaxBridgeTopics) {
    settings->bridge.topics.push_back(rule[0]);
  }
  return true;
}

std::string listenerLine(const Row& row, const BrokerSettings& settings, const BlockFileContext&) {
  return line(row, std::to_string(settings.tls.listener));
}

bool readListener(const Row& row, const std::string& directive, const std::string& value,
                  BrokerSettings* settings) {
  if (directive != row.directive) return false;
  int32_t port = 0;
  // At most five digits and inside kListenerRange; anything else leaves the listener as it was.
  if (parseDigits(value, 5, &port) && kListenerRange.contains(port)) settings->tls.listener = port;
  return true;
}

// Client certificates: the CA that signs them, and the demand.
std::string requireLines(const Row& row, const BrokerSettings& settings,
                         const BlockFileContext& context) {
  if (!settings.tls.requireCertificate) return "";
  // The cafile line naming the client CA comes before "require_certificate true".
  return "cafile " + context.tlsPaths.clientCa() + "\n" + line(row, "true");
}

bool readRequire(const Row& row, const std::string& directive, const std::string& value,
                 BrokerSettings* settings) {
  if (directive != row.directive) return false;
  // Only "true" sets the flag; any other value leaves it as it was.
  if (value == "true") settings->tls.requireCertificate = true;
  return true;
}

// key, block, kind, flag, number, text, digits, not a number, number check,
// text check, words, serial default, secret, needs client CA, directive, file
// lines, file order, read line
const Row kRows[] = {
    // Its line is the block's header (bridge_config.cc).
    {"bridge_enabled", Block::kBridge, Kind::kSwitch, bridgeEnabled, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, {}, false, false, false, nullptr, nullptr, 0, nullptr},
    {"bridge_address", Block::kBridge, Kind::kText, nullptr, nullptr, bridgeAddress, 0, nullptr,
     nullptr, checkBridgeAddress, {}, false, false, false, "address", addressLine, 20,
     readAddress},
    // Written and read with the address.
    {"bridge_port", Block::kBridge, Kind::kNumber, nullptr, bridgePort, nullptr, 5,
     "the port must be from 1 to 65535", checkPort, nullptr, {}, false, false, false, nullptr,
     nullptr, 0, nullptr},
    {"bridge_remote_username", Block::kBridge, Kind::kText, nullptr, nullptr, bridgeUsername, 0,
     nullptr, nullptr, checkBridgeUsername, {}, false, false, false, "remote_username", textLine,
     40, readText},
    {"bridge_remote_password", Block::kBridge, Kind::kText, nullptr, nullptr, bridgePassword, 0,
     nullptr, nullptr, checkBridgePassword, {}, false, true, false, "remote_password", textLine,
     50, readText},
    {"bridge_topics", Block::kBridge, Kind::kRules, nullptr, nullptr, nullptr, 0, nullptr,
     nullptr, nullptr, {}, false, false, false, "topic", topicLines, 90, readTopic},
    // Its line also carries the CA choice.
    {"bridge_tls", Block::kBridge, Kind::kSwitch, bridgeTls, nullptr, nullptr, 0, nullptr,
     nullptr, nullptr, {}, false, false, false, nullptr, caLine, 80, readCa},
    {"bridge_tls_ca", Block::kBridge, Kind::kChoice, bridgeUploadedCa, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, {"system", "uploaded"}, false, false, false, nullptr, nullptr, 0,
     nullptr},
    {"bridge_client_id", Block::kBridge, Kind::kText, nullptr, nullptr, bridgeClientId, 0,
     nullptr, nullptr, checkBridgeClientId, {}, true, false, false, "remote_clientid",
     clientIdLine, 30, readText},
    {"tls_listener", Block::kTls, Kind::kNumber, nullptr, tlsListener, nullptr, 0,
     "the TLS port must be a whole number", checkTlsPort, nullptr, {}, false, false, false,
     "listener", listenerLine, 10, readListener},
    {"tls_require_certificate", Block::kTls, Kind::kSwitch, tlsRequireCertificate, nullptr,
     nullptr, 0, nullptr, nullptr, nullptr, {}, false, false, true, "require_certificate",
     requireLines, 50, readRequire},
};

// "true"/"1" or "false"/"0".
bool parseSwitch(const std::string& value, bool* flag) {
  // On an unrecognized value the flag is not touched and the call returns false.
  if (value == "true" || value == "1") {
    *flag = true;
  } else if (value == "false" || value == "0") {
    *flag = false;
  } else {
    return false;
  }
  return true;
}

std::string ruleElements(const std::vector<BridgeTopic>& topics) {
  std::string elements;
  for (const BridgeTopic& topic : topics) {
    // Each rule becomes its own escaped <topic> element inside the row's element.
    elements += xmlTextElement("topic", escapeXmlText(bridgeTopicText(topic)));
  }
  return elements;
}

std::string rowXml(const Row& row, const BrokerSettings& settings, const std::string& serial) {
  switch (row.kind) {
    case Kind::kSwitch:
      return xmlBoolElement(row.key, valueOf(row.flag, settings));
    case Kind::kNumber:
      return xmlIntElement(row.key, valueOf(row.number, settings));
    case Kind::kChoice:
      // words[1] stands for true: bridge_tls_ca shows "uploaded" when the flag is set and "system"
      // when it is not.
      return xmlTextElement(row.key, row.words[valueOf(row.flag, settings) ? 1 : 0]);
    case Kind::kRules:
      // The topic elements are already built XML, so they are not escaped again.
      return xmlTextElement(row.key, ruleElements(settings.bridge.topics));
    case Kind::kText:
      break;
  }
  const std::string& text = valueOf(row.text, settings);
  // A secret shows six asterisks when set and stays empty when not; its value never appears.
  if (row.secret) return xmlTextElement(row.key, text.empty() ? "" : "******");
  if (!row.serialDefault) return xmlTextElement(row.key, escapeXmlText(text));
  // When the text is empty, the id in effect is shown together with a "<key>_default" element that
  // is true.
  return xmlTextElement(row.key,
                        escapeXmlText(text.empty() ? bridgeDefaultClientId(serial) : text)) +
         xmlBoolElement(std::string(row.key) + "_default", text.empty());
}

}  // namespace

// The rows of one block must sit next to each other in kRows. The scan takes the first row of the
// block and stops at the first row of another block. A block without rows gives a count of 0.
BlockSettingRows blockSettingRows(Block block) {
  const Row* first = std::begin(kRows);
  while (first != std::end(kRows) && first->block != block) ++first;
  const Row* last = first;
  while (last != std::end(kRows) && last->block == block) ++last;
  return {first, static_cast<size_t>(last - first)};
}

// A linear search by key; nullptr for a key that no row has.
const BlockSettingRow* findBlockSettingRow(const std::string& key) {
  for (const Row& row : kRows) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// Returns an error text, empty on success. For numbers and texts the value is stored even when the
// check returns an error. *malformed is set only when the value cannot be read as the row's kind.
std::string applyBlockSetting(const BlockSettingRow& row, const std::string& value,
                              BrokerSettings* settings, bool* malformed) {
  std::string error;
  bool wrongKind = false;
  switch (row.kind) {
    case Kind::kSwitch:
      wrongKind = !parseSwitch(value, row.flag(settings));
      if (wrongKind) error = std::string(row.key) + " must be true or false";
      break;
    case Kind::kChoice:
      wrongKind = value != row.words[0] && value != row.words[1];
      if (wrongKind) {
        error = std::string(row.key) + " must be " + row.words[0] + " or " + row.words[1];
      } else {
        *row.flag(settings) = value == row.words[1];
      }
      break;
    case Kind::kNumber: {
      int32_t number = 0;
      // Rows with digits, such as bridge_port with 5, go through parseDigits. tls_listener has
      // none, so it goes through parseInt32 and is then judged by checkTlsPort.
      wrongKind = row.digits > 0 ? !parseDigits(value, row.digits, &number)
                                 : !parseInt32(value, &number);
      if (wrongKind) {
        error = row.notNumber;
      } else {
        error = row.checkNumber(number, *settings);
        *row.number(settings) = number;
      }
      break;
    }
    case Kind::kText:
      error = row.checkText(value);
      *row.text(settings) = value;
      break;
    case Kind::kRules:
      // Rules are parsed straight into the settings' topic list, and a rules value never counts as
      // malformed.
      error = parseBridgeTopics(value, &settings->bridge.topics);
      break;
  }
  if (malformed != nullptr) *malformed = wrongKind;
  return error;
}

std::string blockSettingsXml(Block block, const BrokerSettings& settings,
                             const std::string& serial) {
  std::string xml;
  for (const Row& row : blockSettingRows(block)) xml += rowXml(row, settings, serial);
  return xml;
}

std::string blockFileBody(Block block, const BrokerSettings& settings,
                          const BlockFileContext& context, std::vector<BlockLines> fixed,
                          bool on) {
  std::vector<BlockLines> lines;
  for (const Row& row : blockSettingRows(block)) {
    if (row.fileLines != nullptr) lines.push_back({row.fileOrder, row.fileLines(row, settings, context)});
  }
  lines.insert(lines.end(), fixed.begin(), fixed.end());
  // Rows and fixed groups are sorted by order. The stable sort keeps rows in table order and ahead
  // of fixed groups that share an order. Bridge lines thus run address 20, client id 30, username
  // 40, password 50, CA 80 and topics 90.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const BlockLines& a, const BlockLines& b) { return a.order < b.order; });
  std::string text;
  for (const BlockLines& group : lines) {
    // When the block is off, every line is written behind "# ", so it stays in the file but is
    // commented out.
    for (const std::string& line : splitLines(group.lines)) text += (on ? "" : "# ") + line + "\n";
  }
  return text;
}

void readBlockLine(Block block, const std::string& line, BrokerSettings* settings) {
  // The directive ends at the first space: "address central:8883" gives "address" and
  // "central:8883". A line without a space is ignored.
  const size_t space = line.find(' ');
  if (space == std::string::npos) return;
  const std::string directive = line.substr(0, space);
  const std::string value = line.substr(space + 1);
  for (const Row& row : blockSettingRows(block)) {
    // Reading stops at the first row that claims the directive; a directive no row claims is
    // ignored.
    if (row.readLine != nullptr && row.readLine(row, directive, value, settings)) return;
  }
}
