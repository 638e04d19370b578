// STUB: replaced by the settings implementation.
#include "broker/broker_manager.h"
BrokerManager::BrokerManager() = default;
bool BrokerManager::saveConfig() { return false; }
std::string BrokerManager::buildConfigXml() const { return {}; }
bool BrokerManager::setListener(int32_t) { return false; }
bool BrokerManager::setMaxPacketSize(int32_t) { return false; }
bool BrokerManager::setMemoryLimit(int32_t) { return false; }
bool BrokerManager::setMaxConnections(int32_t) { return false; }
bool BrokerManager::setPerListenerSettings(int32_t) { return false; }
bool BrokerManager::setAllowAnonymous(bool v) { return v; }
std::string xmlIntElement(const std::string&, int64_t) { return {}; }
std::string xmlTextElement(const std::string&, const std::string&) { return {}; }
std::string xmlBoolElement(const std::string&, bool) { return {}; }
const char* boolText(bool v) { return v ? "true" : "false"; }
