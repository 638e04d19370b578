// The manager's operations (see broker_manager.h): each takes the lock, calls
// the part of broker/ that does the work, and passes on or words its result.
#include "broker/broker_manager.h"

#include <time.h>

#include <cerrno>
#include <string>
#include <utility>

#include "broker/file_transfer.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/xml.h"

namespace {

// Shared by the numeric setters: a value outside [low, high] stores the fallback
// without raising a flag.
bool setInRange(int32_t& field, int32_t value, int32_t low, int32_t high, int32_t fallback,
                std::atomic<bool>& restartRequired, std::atomic<bool>& saveRequired) {
  if (value < low || value > high) {
    field = fallback;
    return false;
  }
  if (value == field) return false;
  field = value;
  restartRequired = true;
  saveRequired = true;
  return true;
}

}  // namespace

BrokerManager::BrokerManager(std::string serial) : serialNumber_(std::move(serial)) {}

void BrokerManager::setSerialNumber(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  serialNumber_ = serial;
}

std::string BrokerManager::serialNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serialNumber_;
}

// --- Start-up and shutdown ---------------------------------------------------

bool BrokerManager::loadConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Step 1: a missing configuration file is written from the defaults.
  if (!fileExists(configPath)) {
    DIAG_LOG(kLogFailure, "No config file - make default");
    saveConfigLocked();
  }

  // Step 2: a missing user file gets the default account.
  if (!fileExists(usersPath)) createUsersFile(passwordTool(), usersPath);

  // Step 3: read the debug levels and the settings back. The settings must be
  // the ones the broker runs with: starting from the built-in values instead
  // would show the operator the wrong port, and the next save of anything would
  // silently put the broker back on the built-in settings.
  return loadConfigFile(configPath, &settings);
}

bool BrokerManager::startBroker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(configPath)) {
    DIAG_LOG(kLogFailure, "No default config.");
    saveConfigLocked();
  } else {
    DIAG_LOG(kLogEvent, "Config exist");
  }
  checkUsersPermission(usersPath);

  if (runner.isRunning()) {
    DIAG_LOG(kLogEvent, "Mosquitto Thread already running.");
    return false;
  }
  int creationError = 0;
  bool started = runner.start(brokerCommand, &creationError);
  if (!started && creationError == 0) {
    // Someone started the runner directly since the check above.
    DIAG_LOG(kLogEvent, "Mosquitto Thread already running.");
    return false;
  }
  restartRequired = false;
  if (!started) {
    DIAG_LOG(kLogFailure, "Mosquitto Thread error code [%d]", creationError);
    return false;
  }
  DIAG_LOG(kLogTrace, "Mosquitto Thread started.");
  return true;
}

bool BrokerManager::stopBroker() {
  std::lock_guard<std::mutex> lock(mutex_);
  DIAG_LOG(kLogTrace, "Try terminate Mosquitto thread PID:%d",
           static_cast<int>(runner.runnerTaskId()));
  if (!runner.isRunning()) {
    DIAG_LOG(kLogFailure, "Terminate Mosquitto failed - thread not exist.");
    return false;
  }
  if (!runner.stop()) {
    // Someone stopped the runner directly between the check and the stop.
    DIAG_LOG(kLogFailure, "Terminate Mosquitto thread failed.");
    return false;
  }
  DIAG_LOG(kLogEvent, "Thread stop success.");
  return true;
}

bool BrokerManager::isBrokerRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!runner.isRunning()) return false;
  // The number is what a try-join of a live runner thread yields (EBUSY); the
  // line has always carried it.
  DIAG_LOG(kLogTrace, "Mosquitto is running %d, PID:%d", EBUSY,
           static_cast<int>(runner.runnerTaskId()));
  return true;
}

void BrokerManager::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  runner.stop();
}

// --- Settings and configuration file -----------------------------------------

bool BrokerManager::saveConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return saveConfigLocked();
}

bool BrokerManager::saveConfigLocked() {
  ConfigFileHeader header;
  header.serialNumber = serialNumber_;
  header.debugLevel = debugLevel.load();
  header.modified = time(nullptr);
  if (!saveConfigFile(configPath, settings, usersPath, header)) return false;
  saveRequired = false;
  return true;
}

std::string BrokerManager::buildConfigXml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string xml;
  xml.reserve(320);
  appendXmlIntElement(&xml, "listener", settings.listener);
  appendXmlIntElement(&xml, "max_packet_size", settings.maxPacketSize);
  appendXmlIntElement(&xml, "memory_limit", settings.memoryLimit);
  appendXmlIntElement(&xml, "max_connections", settings.maxConnections);
  appendXmlBoolElement(&xml, "restart_required", restartRequired);
  appendXmlBoolElement(&xml, "per_listener_settings", settings.perListenerSettings);
  appendXmlBoolElement(&xml, "allow_anonymous", settings.allowAnonymous);
  return xml;
}

bool BrokerManager::setListener(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return setInRange(settings.listener, value, 1025, 65534, 1883, restartRequired, saveRequired);
}

bool BrokerManager::setMaxPacketSize(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return setInRange(settings.maxPacketSize, value, 21, 65534, 250, restartRequired,
                    saveRequired);
}

bool BrokerManager::setMemoryLimit(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return setInRange(settings.memoryLimit, value, 0, 24999999, 0, restartRequired, saveRequired);
}

bool BrokerManager::setMaxConnections(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return setInRange(settings.maxConnections, value, -1, 65534, -1, restartRequired,
                    saveRequired);
}

bool BrokerManager::setPerListenerSettings(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  saveRequired = true;
  if (value != 0 && value != 1) return false;
  settings.perListenerSettings = value == 1;
  return true;
}

bool BrokerManager::setAllowAnonymous(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings.allowAnonymous = value;
  restartRequired = true;
  saveRequired = true;
  return value;
}

void BrokerManager::setBrokerDebugLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings.brokerDebugLevel = level;
  saveConfigLocked();
  restartRequired = true;
}

int32_t BrokerManager::brokerDebugLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings.brokerDebugLevel;
}

// --- Accounts ------------------------------------------------------------------

PasswordTool BrokerManager::passwordTool() const {
  PasswordTool tool;
  tool.program = passwdTool;
  tool.optBatch = optBatch;
  tool.optDelete = optDelete;
  tool.optUpgrade = optUpgrade;
  return tool;
}

std::string BrokerManager::accountChange(bool changed) {
  if (!changed) return "Error";
  restartRequired = true;
  return "Ok";
}

std::string BrokerManager::addUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountChange(setAccount("addUser", passwordTool(), usersPath, value));
}

std::string BrokerManager::passwordUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountChange(setAccount("passwordUser", passwordTool(), usersPath, value));
}

std::string BrokerManager::deleteUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountChange(deleteAccount(passwordTool(), usersPath, value));
}

std::string BrokerManager::listUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string xml;
  return listAccounts(usersPath, &xml) ? xml : "Failed";
}

// --- File transfer ---------------------------------------------------------------

std::string BrokerManager::readConfigFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(configPath)) return "Empty config filename";
  try {
    return readWithCrLf(configPath);
  } catch (const std::exception&) {
    return "Error";
  }
}

std::string BrokerManager::readUsersFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(usersPath)) return {};
  try {
    return readWithCrLf(usersPath);
  } catch (const std::exception&) {
    return {};
  }
}

bool BrokerManager::writeConfigFile(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!replaceWholeFile(configPath, text, defaultFileMode())) return false;
  restartRequired = true;
  return true;
}

bool BrokerManager::writeUsersFile(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!replaceWholeFile(usersPath, text, kUsersFileMode)) return false;
  restartRequired = true;
  return true;
}
