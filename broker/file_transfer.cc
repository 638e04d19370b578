// STUB: replaced by the file transfer implementation.
#include "broker/broker_manager.h"
std::string BrokerManager::readConfigFile() const { return {}; }
std::string BrokerManager::readUsersFile() const { return {}; }
bool BrokerManager::writeConfigFile(const std::string&) { return false; }
bool BrokerManager::writeUsersFile(const std::string&) { return false; }
