// STUB: replaced by the supervision implementation.
#include "broker/broker_manager.h"
bool BrokerManager::startBroker() { return false; }
bool BrokerManager::stopBroker() { return false; }
bool BrokerManager::isBrokerRunning() { return false; }
