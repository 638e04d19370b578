// STUB: replaced by the dispatcher implementation.
#include "web/dispatcher.h"
std::atomic<int32_t> threadTaskId{0};
std::string dispatchAction(BrokerManager&, const std::string&, const std::string&) { return {}; }
bool parseDecimal(const std::string&, int32_t*) { return false; }
bool isIntegerText(const std::string&) { return false; }
bool containsTrue(const std::string&) { return false; }
int32_t currentThreadTaskId() { return threadTaskId; }
