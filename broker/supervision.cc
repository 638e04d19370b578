// Starting, stopping and reporting the broker through the runner (see
// broker_runner.h). Called with the manager's mutex held: at start-up and
// shutdown by the main thread, otherwise by the web thread.
#include <cerrno>

#include "broker/broker_manager.h"
#include "util/log.h"

bool BrokerManager::startBroker() {
  if (!configFileExists()) {
    DIAG_LOG(kLogFailure, "No default config.");
    saveConfig();
  } else {
    DIAG_LOG(kLogEvent, "Config exist");
  }
  checkUsersPermission();

  if (runner.isRunning()) {
    DIAG_LOG(kLogEvent, "Mosquitto Thread already running.");
    return false;
  }
  int creationError = 0;
  bool started = runner.start(brokerCommand, &creationError);
  if (!started && creationError == 0) {
    // Another thread started a runner since the check above.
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
  DIAG_LOG(kLogTrace, "Try terminate Mosquitto thread PID:%d",
           static_cast<int>(runner.runnerTaskId()));
  if (!runner.isRunning()) {
    DIAG_LOG(kLogFailure, "Terminate Mosquitto failed - thread not exist.");
    return false;
  }
  if (!runner.stop()) {
    // Someone else stopped it between the check and the stop.
    DIAG_LOG(kLogFailure, "Terminate Mosquitto thread failed.");
    return false;
  }
  DIAG_LOG(kLogEvent, "Thread stop success.");
  return true;
}

bool BrokerManager::isBrokerRunning() {
  if (!runner.isRunning()) return false;
  // The number is what a try-join of a live runner thread yields (EBUSY); the
  // line has always carried it.
  DIAG_LOG(kLogTrace, "Mosquitto is running %d, PID:%d", EBUSY,
           static_cast<int>(runner.runnerTaskId()));
  return true;
}
