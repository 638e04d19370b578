// STUB: replaced by the runner implementation.
#include "broker/broker_runner.h"
BrokerRunner::~BrokerRunner() = default;
bool BrokerRunner::start(const std::vector<std::string>&, int*) { return false; }
bool BrokerRunner::stop() { return false; }
bool BrokerRunner::isRunning() const { return false; }
int32_t BrokerRunner::runnerTaskId() const { return -1; }
pid_t BrokerRunner::brokerPid() const { return -1; }
uint64_t BrokerRunner::startCount() const { return 0; }
void BrokerRunner::run(std::vector<std::string>) {}
