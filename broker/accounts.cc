// STUB: replaced by the accounts implementation.
#include "broker/broker_manager.h"
std::string BrokerManager::addUser(const std::string&) { return "Error"; }
std::string BrokerManager::passwordUser(const std::string&) { return "Error"; }
std::string BrokerManager::deleteUser(const std::string&) { return "Error"; }
std::string BrokerManager::listUsers() const { return {}; }
void BrokerManager::checkUsersPermission() {}
std::string redactAccountValue(const std::string& v) { return v.substr(0, v.find(':')) + ":******"; }
