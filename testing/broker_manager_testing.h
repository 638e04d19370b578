// Test access to a BrokerManager's settings and flags, which only its own
// operations change in the daemon. Tests use it to set up a state directly
// before the operation under test; single-threaded, so without the lock.
#ifndef QEV_TESTING_BROKER_MANAGER_TESTING_H_
#define QEV_TESTING_BROKER_MANAGER_TESTING_H_

#include <atomic>

#include "broker/broker_manager.h"
#include "testing/test_support.h"

struct BrokerManagerTesting {
  // The configuration, user and permission files under dir/localdata; the
  // rest as shipped.
  static BrokerManagerOptions filesIn(const testing_support::TempDir& dir) {
    BrokerManagerOptions options;
    options.configPath = dir.file("localdata/mosquitto.conf");
    options.usersPath = dir.file("localdata/users.txt");
    options.aclPath = dir.file("localdata/acl.txt");
    return options;
  }

  static BrokerSettings& settings(BrokerManager& manager) { return manager.settings_; }
  static std::atomic<bool>& restartRequired(BrokerManager& manager) {
    return manager.restartRequired_;
  }
  static std::atomic<bool>& saveRequired(BrokerManager& manager) { return manager.saveRequired_; }
};

#endif  // QEV_TESTING_BROKER_MANAGER_TESTING_H_
