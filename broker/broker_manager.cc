// Broker settings, their setters and the configuration file the broker reads
// (qev_mosquitto). Called on the main thread at start-up and on the FastCGI
// thread for web actions, under BrokerManager::mutex.
#include "broker/broker_manager.h"

#include <time.h>

#include <string>

#include "app/globals.h"
#include "util/atomic_file.h"
#include "util/log.h"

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

BrokerManager::BrokerManager() = default;

bool BrokerManager::saveConfig() {
  std::string text;
  text += "# Mosquitto MQTT Broker S/N: " + serialNumber + "\n";
  text += "# Modified: " + localTimeText(time(nullptr)) + "\n";
  text += "# DEBUG_LEVEL = " + std::to_string(debugLevel.load()) + "\n";
  text += "# MOSQUITTO_DEBUG_LEVEL = " + std::to_string(brokerDebugLevel) + "\n";
  text += kSeparator;
  text += std::string("per_listener_settings ") + boolText(perListenerSettings) + "\n";
  text += "listener " + std::to_string(listener) + "\n";
  text += std::string("allow_anonymous ") + boolText(allowAnonymous) + "\n";
  text += "password_file " + usersPath + "\n";
  text += "max_packet_size " + std::to_string(maxPacketSize) + "\n";
  text += "memory_limit " + std::to_string(memoryLimit) + "\n";
  text += "max_connections " + std::to_string(maxConnections) + "\n";
  text += logTypeLine(brokerDebugLevel);
  text += kSeparator;

  // The broker reads this file whenever it starts, possibly while we write it:
  // replace it whole so it never sees a truncated file.
  if (!replaceFile(configPath, text, defaultFileMode(), nullptr)) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write config file: %s", kLogSource, "saveConfig",
             configPath.c_str());
    return false;
  }
  DIAG_LOG(kLogTrace, "%s/%s: Write config file: %s", kLogSource, "saveConfig", configPath.c_str());
  saveRequired = false;
  return true;
}

std::string BrokerManager::buildConfigXml() const {
  return xmlIntElement("listener", listener) + xmlIntElement("max_packet_size", maxPacketSize) +
         xmlIntElement("memory_limit", memoryLimit) +
         xmlIntElement("max_connections", maxConnections) +
         xmlBoolElement("restart_required", restartRequired) +
         xmlBoolElement("per_listener_settings", perListenerSettings) +
         xmlBoolElement("allow_anonymous", allowAnonymous);
}

bool BrokerManager::setListener(int32_t value) {
  return setInRange(listener, value, 1025, 65534, 1883, restartRequired, saveRequired);
}

bool BrokerManager::setMaxPacketSize(int32_t value) {
  return setInRange(maxPacketSize, value, 21, 65534, 250, restartRequired, saveRequired);
}

bool BrokerManager::setMemoryLimit(int32_t value) {
  return setInRange(memoryLimit, value, 0, 24999999, 0, restartRequired, saveRequired);
}

bool BrokerManager::setMaxConnections(int32_t value) {
  return setInRange(maxConnections, value, -1, 65534, -1, restartRequired, saveRequired);
}

bool BrokerManager::setPerListenerSettings(int32_t value) {
  saveRequired = true;
  if (value != 0 && value != 1) return false;
  perListenerSettings = value == 1;
  return true;
}

bool BrokerManager::setAllowAnonymous(bool value) {
  allowAnonymous = value;
  restartRequired = true;
  saveRequired = true;
  return value;
}

std::string xmlIntElement(const std::string& name, int64_t value) {
  return xmlTextElement(name, std::to_string(value));
}

std::string xmlTextElement(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

std::string xmlBoolElement(const std::string& name, bool value) {
  return xmlTextElement(name, boolText(value));
}

const char* boolText(bool value) { return value ? "true" : "false"; }
