// STUB: replaced by the configuration loading implementation.
#include "broker/broker_manager.h"
bool BrokerManager::loadConfig() { return true; }
bool BrokerManager::configFileExists() const { return fileExists(configPath); }
void BrokerManager::parseDebugLevel(const std::string&) {}
void BrokerManager::parseBrokerDebugLevel(const std::string&) {}
bool fileExists(const std::string&) { return false; }
std::string generatePassword(int) { return {}; }
