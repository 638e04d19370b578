// The action dispatcher: one table row per query key, tried in order. Every
// action runs on the FastCGI thread; the manager locks itself inside each of its
// operations.
#include "web/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "broker/accounts.h"
#include "broker/block_setting_table.h"
#include "broker/bridge.h"
#include "broker/broker_manager.h"
#include "broker/config_file.h"
#include "broker/setting_table.h"
#include "broker/tls_listener.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/system_stats.h"
#include "util/text.h"
#include "util/xml.h"

std::atomic<int32_t> threadTaskId{0};

int32_t currentThreadTaskId() {
  int32_t id = threadTaskId.load();
  DIAG_LOG(kLogTrace, "FastCGI Thread ID=%d", id);
  return id;
}

bool containsTrue(const std::string& value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("true") != std::string::npos;
}

namespace {

const char kOk[] = "<response>OK</response>";
const char kFailed[] = "<response>Failed</response>";
const char kFail[] = "<response>Fail</response>\n";
const char kInvalidParam[] = "<response>Invalid Param</response>\n";
const char kDataUriPrefix[] = "data:text/plain;base64,";

std::string okFailedAnswer(bool ok) { return ok ? kOk : kFailed; }

// DEBUG_LEVEL and MOSQUITTO_DEBUG_LEVEL. Returns the level, or an answer text
// through *refusal when the value is refused.
bool parseLevel(const std::string& key, const std::string& value, int32_t* level,
                std::string* refusal) {
  // An integer text beyond int32 would otherwise be stored wrapped or clamped.
  if (!parseInt32(value, level)) {
    *refusal = kInvalidParam;
    return false;
  }
  DIAG_LOG(kLogEvent, "%s = %d", key.c_str(), *level);
  if (*level < 0) {
    *refusal = kFail;
    return false;
  }
  return true;
}

std::string setDebugLevel(BrokerManager& manager, const std::string& key,
                          const std::string& value) {
  int32_t level = 0;
  std::string refusal;
  if (!parseLevel(key, value, &level, &refusal)) return refusal;
  const int32_t previous = debugLevel.exchange(level);
  // The level is in effect whether or not the file could be written. saveConfig
  // logs its failure only at the new level; at level 0 that is never, so say it
  // here whenever either level shows failures.
  if (!manager.saveConfig() && std::max(previous, level) > kLogFailure) {
    diagLogEmit("Can't save %s=%d: the level is lost at the next start", key.c_str(), level);
  }
  return xmlIntElement(key, level);
}

std::string setBrokerDebugLevel(BrokerManager& manager, const std::string& key,
                                const std::string& value) {
  int32_t level = 0;
  std::string refusal;
  if (!parseLevel(key, value, &level, &refusal)) return refusal;
  manager.setBrokerDebugLevel(level);
  return xmlIntElement(key, level);
}

std::string info(BrokerManager&, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "Info %d", currentThreadTaskId());
  SystemStats stats;
  stats.sampleTask(currentThreadTaskId());
  stats.readMemInfo();
  return "OK";
}

std::string getStatus(BrokerManager& manager, const std::string&, const std::string&) {
  return manager.isBrokerRunning() ? "Running" : "Stopped";
}

// The serial number is set once at start, so its element is formatted again
// only when the number differs from the last one this thread formatted.
const std::string& serialNumberElement(const BrokerManager& manager) {
  thread_local std::string serial;
  thread_local std::string element = xmlTextElement("sn", "");
  std::string current = manager.serialNumber();
  if (current != serial) {
    element = xmlTextElement("sn", escapeXmlText(current));
    serial = std::move(current);
  }
  return element;
}

std::string getStatusXml(BrokerManager& manager, const std::string&, const std::string&) {
  SystemStats stats;
  stats.readMemInfo();
  std::string answer;
  answer.reserve(400);
  answer = "<response>\n<mqttStatus>";
  answer += manager.isBrokerRunning() ? "Running" : "Stopped";
  answer += "</mqttStatus>\n";
  answer += stats.memInfoXml;
  answer += serialNumberElement(manager);
  appendXmlBoolElement(&answer, "restart_required", manager.restartRequired());
  appendXmlBoolElement(&answer, "save_required", manager.saveRequired());
  appendXmlIntElement(&answer, "DEBUG_LEVEL", debugLevel.load());
  appendXmlIntElement(&answer, "MOSQUITTO_DEBUG_LEVEL", manager.brokerDebugLevel());
  answer += "</response>\n";
  return answer;
}

std::string getBrokerXml(BrokerManager& manager, const std::string&, const std::string&) {
  return manager.buildBrokerXml();
}

std::string getBrokerLog(BrokerManager& manager, const std::string&, const std::string&) {
  return manager.brokerLog();
}

std::string getConfigXml(BrokerManager& manager, const std::string&, const std::string&) {
  std::string answer = "<response>\n";
  answer += manager.buildConfigXml();
  answer += "</response>\n";
  return answer;
}

// Which changes a save puts in force on the running broker (a reload) and
// which wait for a restart: each settings row, the broker's log level, and
// the bridge's and TLS listener's blocks. Constant.
std::string getReloadXml(BrokerManager&, const std::string&, const std::string&) {
  std::string answer = "<response>\n";
  for (const SettingRow& row : settingRows()) appendXmlBoolElement(&answer, row.key, row.reload);
  appendXmlBoolElement(&answer, "MOSQUITTO_DEBUG_LEVEL", kLogTypeReloads);
  appendXmlBoolElement(&answer, "bridge", kBridgeBlockReloads);
  appendXmlBoolElement(&answer, "tls", kTlsBlockReloads);
  answer += "</response>\n";
  return answer;
}

std::string mqttStop(BrokerManager& manager, const std::string&, const std::string&) {
  return okFailedAnswer(manager.stopBroker());
}

std::string mqttStart(BrokerManager& manager, const std::string&, const std::string&) {
  return okFailedAnswer(manager.startBroker());
}

// The broker settings (setting_table.h). An on-off setting takes any text
// (holding "true" or not) and answers OK. For the others a value without a
// number leaves the setting and the flags alone: no setter runs, so no
// fallback value is stored.
std::string setting(BrokerManager& manager, const std::string& key, const std::string& value) {
  const SettingRow& row = *findSettingRow(key);
  if (row.kind == SettingRow::Kind::kOnOff) {
    DIAG_LOG(kLogEvent, "parse_%s %s", key.c_str(), escapeForLog(value).c_str());
    manager.setSetting(row, containsTrue(value));
    return kOk;
  }
  int32_t number = 0;
  if (!parseLeadingInt32(value, &number)) return kFailed;
  DIAG_LOG(kLogTrace, "%s = %d", key.c_str(), number);
  return okFailedAnswer(manager.setSetting(row, number));
}

std::string saveConfig(BrokerManager& manager, const std::string&, const std::string&) {
  return okFailedAnswer(manager.saveConfig());
}

// The user list, or "Failed" in its place when the file can't be read.
std::string userList(const BrokerManager& manager) {
  std::string xml;
  return manager.listUsers(&xml) ? xml : "Failed";
}

std::string getUsersXml(BrokerManager& manager, const std::string&, const std::string&) {
  return "<users>\n" + userList(manager) + "</users>\n";
}

// The outcome of the account operations shows only in the list that comes back.
std::string passUser(BrokerManager& manager, const std::string&, const std::string& value) {
  DIAG_LOG(kLogTrace, "passUser:%s", escapeForLog(redactAccountValue(value)).c_str());
  manager.passwordUser(value);
  return xmlTextElement("users", userList(manager));
}

std::string deleteUser(BrokerManager& manager, const std::string&, const std::string& value) {
  DIAG_LOG(kLogTrace, "deleteUser:%s", escapeForLog(value).c_str());
  manager.deleteUser(value);
  return xmlTextElement("users", userList(manager));
}

std::string addUser(BrokerManager& manager, const std::string&, const std::string& value) {
  DIAG_LOG(kLogTrace, "addUser:%s", escapeForLog(redactAccountValue(value)).c_str());
  manager.addUser(value);
  return xmlTextElement("users", userList(manager));
}

// Whether addUser would take the name, and if not, why: the page shows the
// daemon's reason rather than checking names itself.
std::string checkUserName(BrokerManager&, const std::string&, const std::string& value) {
  const char* refused = refusedAccountName(value);
  if (refused == nullptr) return kOk;
  return "<response>Failed: " + escapeXmlText(refused) + "</response>";
}

// The configuration download. Its failure texts stand where the file would,
// in the base64 form too: callers match them.
std::string configDownload(const BrokerManager& manager) {
  std::string text;
  try {
    return manager.readConfigFile(&text) ? text : "Empty config filename";
  } catch (const std::exception&) {
    return "Error";
  }
}

// The user file's and the permission file's downloads: empty when the file
// can't be read.
template <std::string (BrokerManager::*reader)() const>
std::string fileDownload(const BrokerManager& manager) {
  try {
    return (manager.*reader)();
  } catch (const std::exception&) {
    return {};
  }
}

std::string downloadConfig(BrokerManager& manager, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "downloadConfig");
  return configDownload(manager);
}

std::string downloadConfigBase64(BrokerManager& manager, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "downloadConfigBase64");
  return kDataUriPrefix + Base64Codec::base64Encode(configDownload(manager));
}

std::string downloadUsers(BrokerManager& manager, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "downloadUsers");
  return fileDownload<&BrokerManager::readUsersFile>(manager);
}

std::string downloadUsersBase64(BrokerManager& manager, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "downloadUsersBase64");
  return kDataUriPrefix + Base64Codec::base64Encode(fileDownload<&BrokerManager::readUsersFile>(manager));
}

// An upload that throws has not replaced the file (the write is atomic), so it
// is reported like any other failed write.
template <bool (BrokerManager::*writer)(const std::string&)>
std::string upload(BrokerManager& manager, const std::string&, const std::string& value) {
  bool written = false;
  try {
    written = (manager.*writer)(value);
  } catch (const std::exception& e) {
    DIAG_LOG(kLogFailure, "Upload failed: %s", e.what());
  }
  return xmlBoolElement("response", written);
}

std::string failedBecause(const std::string& error) {
  return "<response>Failed: " + escapeXmlText(error) + "</response>";
}

// The bridge's and the TLS listener's settings (block_setting_table.h): "OK",
// or "Failed: " and the reason. A bridge value from a POST body ends in a line
// end, which only the rule list may keep.
std::string blockSetting(BrokerManager& manager, const std::string& key,
                         const std::string& value) {
  const BlockSettingRow& row = *findBlockSettingRow(key);
  std::string text = value;
  if (row.block == BlockSettingRow::Block::kBridge && row.kind != BlockSettingRow::Kind::kRules &&
      !text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  std::string error = manager.setBlockSetting(row, text);
  return error.empty() ? kOk : failedBecause(error);
}

std::string getBridgeXml(BrokerManager& manager, const std::string&, const std::string&) {
  return "<response>\n" + manager.buildBridgeXml() + "</response>\n";
}

std::string uploadBridgeCa(BrokerManager& manager, const std::string&, const std::string& value) {
  std::string error = manager.writeBridgeCa(value);
  if (error.empty()) return xmlBoolElement("response", true);
  return failedBecause(error);
}

// The permission list, or "Failed" in its place when the files can't be read.
std::string accessList(const BrokerManager& manager) {
  std::string xml;
  return manager.listAccess(&xml) ? xml : "Failed";
}

std::string getAccessXml(BrokerManager& manager, const std::string&, const std::string&) {
  return "<access>\n" + accessList(manager) + "</access>\n";
}

// Rules from a query or a POST body ("\n" ended lines); the answer is the
// permission list, as the account keys answer with the user list, or
// "Failed: " and the reason.
std::string setAccess(BrokerManager& manager, const std::string& key, const std::string& value) {
  DIAG_LOG(kLogTrace, "%s:%s", key.c_str(), escapeForLog(value).c_str());
  const std::string error =
      key == "setAccess" ? manager.setAccess(value) : manager.setAnonymousAccess(value);
  if (!error.empty()) return failedBecause(error);
  return xmlTextElement("access", accessList(manager));
}

std::string downloadAccess(BrokerManager& manager, const std::string&, const std::string&) {
  DIAG_LOG(kLogEvent, "downloadAccess");
  return fileDownload<&BrokerManager::readAccessFile>(manager);
}

// Uploads of the TLS files: "true", or "Failed: " and the reason. The reason
// never quotes the upload, so a key shows in no answer.
template <std::string (BrokerManager::*writer)(const std::string&)>
std::string uploadTlsFile(BrokerManager& manager, const std::string&, const std::string& value) {
  std::string error = (manager.*writer)(value);
  return error.empty() ? xmlBoolElement("response", true) : failedBecause(error);
}

std::string getTlsXml(BrokerManager& manager, const std::string&, const std::string&) {
  return "<response>\n" + manager.buildTlsXml() + "</response>\n";
}

using Handler = std::string (*)(BrokerManager& manager, const std::string& key,
                                const std::string& value);

// The keys a row stands for: its own, or every key of a settings table.
enum class Keys { kOwn, kBrokerSettings, kBridgeSettings, kTlsSettings };

struct Action {
  const char* key;
  Handler handler;
  Keys keys;
  // Its value is a secret the trace lines hide whole (a settings table's rows
  // say it themselves).
  bool secret;
  // The manager's step the row's action is, for beginAhead.
  BrokerManager::Step step = BrokerManager::Step::kOther;
};

// Tried in this order; the first equal key wins.
const Action kActions[] = {
    {"DEBUG_LEVEL", setDebugLevel, Keys::kOwn, false},
    {"MOSQUITTO_DEBUG_LEVEL", setBrokerDebugLevel, Keys::kOwn, false},
    {"info", info, Keys::kOwn, false},
    {"getStatus", getStatus, Keys::kOwn, false},
    {"getStatusXML", getStatusXml, Keys::kOwn, false},
    {"getBrokerXML", getBrokerXml, Keys::kOwn, false},
    {"getBrokerLog", getBrokerLog, Keys::kOwn, false},
    {"getConfigXML", getConfigXml, Keys::kOwn, false},
    {"getReloadXML", getReloadXml, Keys::kOwn, false},
    {"mqtt_stop", mqttStop, Keys::kOwn, false, BrokerManager::Step::kStopBroker},
    {"mqtt_start", mqttStart, Keys::kOwn, false},
    {nullptr, setting, Keys::kBrokerSettings, false},
    {"saveConfig", saveConfig, Keys::kOwn, false, BrokerManager::Step::kSaveConfig},
    {"getUsersXML", getUsersXml, Keys::kOwn, false},
    {"passUser", passUser, Keys::kOwn, false},
    {"deleteUser", deleteUser, Keys::kOwn, false},
    {"addUser", addUser, Keys::kOwn, false},
    {"checkUserName", checkUserName, Keys::kOwn, false},
    {"downloadConfig", downloadConfig, Keys::kOwn, false},
    {"downloadConfigBase64", downloadConfigBase64, Keys::kOwn, false},
    {"downloadUsers", downloadUsers, Keys::kOwn, false},
    {"downloadUsersBase64", downloadUsersBase64, Keys::kOwn, false},
    {"uploadConfigBase64", upload<&BrokerManager::writeConfigFile>, Keys::kOwn, false},
    {"uploadUsersBase64", upload<&BrokerManager::writeUsersFile>, Keys::kOwn, false},
    {nullptr, blockSetting, Keys::kBridgeSettings, false},
    {"getBridgeXML", getBridgeXml, Keys::kOwn, false},
    {"uploadBridgeCABase64", uploadBridgeCa, Keys::kOwn, false},
    {"getAccessXML", getAccessXml, Keys::kOwn, false},
    {"setAccess", setAccess, Keys::kOwn, false},
    {"setAnonymousAccess", setAccess, Keys::kOwn, false},
    {"downloadAccess", downloadAccess, Keys::kOwn, false},
    {"uploadAccessBase64", upload<&BrokerManager::writeAccessFile>, Keys::kOwn, false},
    {nullptr, blockSetting, Keys::kTlsSettings, false},
    {"uploadTlsCertBase64", uploadTlsFile<&BrokerManager::writeTlsCertificate>, Keys::kOwn, false},
    {"uploadTlsKeyBase64", uploadTlsFile<&BrokerManager::writeTlsKey>, Keys::kOwn, true},
    {"uploadTlsClientCABase64", uploadTlsFile<&BrokerManager::writeTlsClientCa>, Keys::kOwn, false},
    {"getTlsXML", getTlsXml, Keys::kOwn, false},
};

// The keys of a row, in the order they are tried.
std::vector<std::string> keysOf(const Action& action) {
  std::vector<std::string> keys;
  switch (action.keys) {
    case Keys::kOwn:
      keys.push_back(action.key);
      break;
    case Keys::kBrokerSettings:
      for (const SettingRow& row : settingRows()) keys.push_back(row.key);
      break;
    case Keys::kBridgeSettings:
    case Keys::kTlsSettings: {
      const auto block = action.keys == Keys::kBridgeSettings ? BlockSettingRow::Block::kBridge
                                                              : BlockSettingRow::Block::kTls;
      for (const BlockSettingRow& row : blockSettingRows(block)) keys.push_back(row.key);
      break;
    }
  }
  return keys;
}

bool matches(const Action& action, const std::string& key) {
  switch (action.keys) {
    case Keys::kOwn:
      return key == action.key;
    case Keys::kBrokerSettings:
      return findSettingRow(key) != nullptr;
    case Keys::kBridgeSettings:
    case Keys::kTlsSettings: {
      const BlockSettingRow* row = findBlockSettingRow(key);
      return row != nullptr && (row->block == BlockSettingRow::Block::kBridge) ==
                                   (action.keys == Keys::kBridgeSettings);
    }
  }
  return false;
}

}  // namespace

std::string dispatchAction(BrokerManager& manager, const std::string& key,
                           const std::string& value) {
  for (const Action& action : kActions) {
    if (matches(action, key)) return action.handler(manager, key, value);
  }
  return "<response>Unknown param:" + key + "=" + value + "</response>\n";
}

namespace {

// The step of a keyed row; the settings' rows are none.
BrokerManager::Step stepOf(const char* key) {
  for (const Action& action : kActions) {
    if (action.key != nullptr && std::strcmp(action.key, key) == 0) return action.step;
  }
  return BrokerManager::Step::kOther;
}

}  // namespace

void beginAhead(BrokerManager& manager, const char* key, const char* nextKey) {
  manager.beginAhead(stepOf(key), stepOf(nextKey));
}

std::vector<std::string> dispatcherKeys() {
  std::vector<std::string> keys;
  for (const Action& action : kActions) {
    for (std::string& key : keysOf(action)) keys.push_back(std::move(key));
  }
  return keys;
}

bool isSecretKey(const std::string& key) {
  const BlockSettingRow* row = findBlockSettingRow(key);
  if (row != nullptr) return row->secret;
  for (const Action& action : kActions) {
    if (action.keys == Keys::kOwn && key == action.key) return action.secret;
  }
  return false;
}
