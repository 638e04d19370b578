// The manager's settings operations (see broker_manager.h): the setters, the
// save with its live reload, and the answers of the broker's, the bridge's and
// the TLS listener's settings.
#include "broker/broker_manager.h"

#include <string>

#include "broker/block_setting_table.h"
#include "broker/bridge.h"
#include "broker/config_merge.h"
#include "broker/config_reload.h"
#include "broker/file_transfer.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/xml.h"

namespace {

// Shared by the numeric setters: a value outside the range changes nothing,
// as any value stored in its place would reach the file at the next save.
bool setInRange(int32_t& field, int32_t value, SettingRange range, bool restart,
                std::atomic<bool>& restartRequired, std::atomic<bool>& saveRequired) {
  if (!range.contains(value)) return false;
  if (value == field) return false;
  field = value;
  if (restart) restartRequired = true;
  saveRequired = true;
  return true;
}

}  // namespace

// --- Settings and configuration file -----------------------------------------

bool BrokerManager::saveConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string before;
  readFileText(options_.configPath, &before);
  if (!saveConfigLocked()) return false;
  applySavedLocked(before);
  return true;
}

void BrokerManager::applySavedLocked(const std::string& before) {
  std::string now;
  if (readFileText(options_.configPath, &now) != 0) return;
  // Only the header's time changed: the broker already has what the file holds.
  if (reloadVerdict(before, now) == ReloadVerdict::kSame) return;
  // With no broker alive the next start reads the file anyway.
  if (runner_.brokerPid() <= 0) return;
  std::string line = "(the file the broker started on is unknown)";
  switch (startedConfigRead_ ? reloadVerdict(runningConfig_, now, &line) : ReloadVerdict::kRestart) {
    case ReloadVerdict::kSame:
    case ReloadVerdict::kReload:
      // A refusal shows later, from the output reader (reloadFailed).
      if (runner_.reload()) {
        DIAG_LOG(kLogEvent, "Mosquitto reloads the saved configuration");
        runningConfig_ = now;
        return;
      }
      if (runner_.brokerPid() <= 0) return;
      DIAG_LOG(kLogFailure, "Can't make Mosquitto reload its configuration");
      restartRequired_ = true;
      return;
    case ReloadVerdict::kRestartQuietly:
      // The broker takes it at its next start; a reload now would leave it
      // refusing every client.
      DIAG_LOG(kLogEvent, "Mosquitto takes \"%s\" when it starts; not reloaded", line.c_str());
      return;
    case ReloadVerdict::kRestart:
      DIAG_LOG(kLogEvent, "Mosquitto takes \"%s\" only when it starts; restart required",
               redactBridgeLine(line).c_str());
      restartRequired_ = true;
      return;
  }
}

bool BrokerManager::saveConfigLocked() {
  ConfigFileHeader header;
  header.serialNumber = serialNumber_;
  header.debugLevel = debugLevel.load();
  header.modified = time(nullptr);
  header.bridgeCaPath = options_.bridgeCaPath;
  header.aclPath = options_.aclPath;
  header.tlsPaths = options_.tlsPaths;
  header.tlsReady = settings_.tls.listener != 0 &&
                    tlsReady(settings_.tls, readTlsFiles(options_.tlsPaths, header.modified));
  const size_t slash = options_.configPath.rfind('/');
  header.storeLocation = slash == std::string::npos ? "./" : options_.configPath.substr(0, slash + 1);
  if (!saveConfigFile(options_.configPath, settings_, options_.usersPath, header)) return false;
  saveRequired_ = false;
  return true;
}

std::string BrokerManager::buildConfigXml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string xml;
  xml.reserve(320);
  bool flags = false;
  for (const SettingRow& row : settingRows()) {
    if (row.kind == SettingRow::Kind::kNumber) {
      appendXmlIntElement(&xml, row.key, settings_.*row.number);
      continue;
    }
    // The notice stands between the numbers and the flags.
    if (!flags) appendXmlBoolElement(&xml, "restart_required", restartRequired_);
    flags = true;
    appendXmlBoolElement(&xml, row.key, settings_.*row.flag);
  }
  return xml;
}

bool BrokerManager::setSetting(const SettingRow& row, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (row.kind) {
    case SettingRow::Kind::kNumber:
      if (row.refuses != nullptr && row.refuses(settings_, value)) return false;
      return setInRange(settings_.*row.number, value, row.range, row.restart, restartRequired_,
                        saveRequired_);
    case SettingRow::Kind::kZeroOrOne:
      if (value != 0 && value != 1) return false;
      break;
    case SettingRow::Kind::kOnOff:
      break;
  }
  // A flag is stored without comparing: a repeat raises the flags again.
  settings_.*row.flag = value != 0;
  if (row.restart) restartRequired_ = true;
  saveRequired_ = true;
  return row.kind == SettingRow::Kind::kZeroOrOne || value != 0;
}

void BrokerManager::setBrokerDebugLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.brokerDebugLevel = level;
  std::string before;
  readFileText(options_.configPath, &before);
  // Unsaved, the level waits for a save as any setting.
  if (!saveConfigLocked()) {
    saveRequired_ = true;
    return;
  }
  applySavedLocked(before);
}

int32_t BrokerManager::brokerDebugLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.brokerDebugLevel;
}

// --- Bridge and TLS listener settings ----------------------------------------------

std::string BrokerManager::setBlockSetting(const BlockSettingRow& row, const std::string& value) {
  using Block = BlockSettingRow::Block;
  std::lock_guard<std::mutex> lock(mutex_);
  BrokerSettings next = settings_;
  bool malformed = false;
  std::string error = applyBlockSetting(row, value, &next, &malformed);
  if (error.empty() && row.block == Block::kBridge) {
    error = checkBridgeCredentials(next.bridge);
    // An enabled bridge stays complete, whichever of its settings changes.
    if (error.empty() && next.bridge.enabled) {
      error = checkBridgeComplete(next.bridge, fileExists(options_.bridgeCaPath));
    }
  }
  if (error.empty() && row.needsClientCa && *row.flag(&next) &&
      !readTlsFiles(options_.tlsPaths, time(nullptr)).clientCa) {
    error = "upload the CA certificate that signs the client certificates first";
  }
  if (!error.empty()) {
    if (row.block == Block::kBridge) {
      DIAG_LOG(kLogFailure, "Bridge setting %s refused: %s", row.key, error.c_str());
    } else if (!malformed) {
      // The TLS keys log only a refusal of a value of their kind, a number
      // as it was read.
      if (row.kind == BlockSettingRow::Kind::kNumber) {
        DIAG_LOG(kLogFailure, "%s %d refused: %s", row.key, *row.number(&next), error.c_str());
      } else {
        DIAG_LOG(kLogFailure, "%s refused: %s", row.key, error.c_str());
      }
    }
    return error;
  }
  if (next.bridge != settings_.bridge || next.tls != settings_.tls) {
    settings_.bridge = next.bridge;
    settings_.tls = next.tls;
    restartRequired_ = true;
    saveRequired_ = true;
  }
  return "";
}

std::string BrokerManager::buildBridgeXml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string clientId = settings_.bridge.clientId.empty()
                                   ? bridgeDefaultClientId(serialNumber_)
                                   : settings_.bridge.clientId;
  // A restart begins the link anew: earlier runs' lines explain nothing now.
  std::vector<std::string> output = runner_.outputLinesOfRun();
  bool socket = settings_.bridge.enabled &&
                linkSocketEstablished(runner_.brokerPid(), settings_.bridge.port);
  BridgeLink link = bridgeLinkState(socket, output, clientId);
  return bridgeSettingsXml(settings_.bridge, serialNumber_) +
         xmlBoolElement("bridge_ca_uploaded", fileExists(options_.bridgeCaPath)) +
         xmlBoolElement("restart_required", restartRequired_) + bridgeLinkXml(link);
}

std::string BrokerManager::writeBridgeCa(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string certificates;
  std::string error = checkCaCertificate(text, &certificates);
  if (error.empty() && !replaceWholeFile(options_.bridgeCaPath, certificates, defaultFileMode())) {
    error = "the certificate could not be stored";
  }
  if (!error.empty()) {
    DIAG_LOG(kLogFailure, "uploadBridgeCABase64: %s", error.c_str());
    return error;
  }
  restartRequired_ = true;
  return "";
}
