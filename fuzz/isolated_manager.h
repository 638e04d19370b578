// For the fuzz targets that drive the broker manager: a manager confined to the
// scratch directory.
#ifndef QEV_FUZZ_ISOLATED_MANAGER_H_
#define QEV_FUZZ_ISOLATED_MANAGER_H_

#include "broker/broker_manager.h"
#include "fuzz/fuzz_support.h"

namespace fuzz_support {

// Points the manager's files into the scratch directory and its tools at paths
// that do not exist, so an input can never start a broker or a password tool.
inline void isolate(BrokerManager& manager) {
  const std::string& dir = scratchDir();
  manager.configPath = dir + "/localdata/mosquitto.conf";
  manager.usersPath = dir + "/localdata/users.txt";
  manager.aclPath = dir + "/localdata/acl.txt";
  manager.tlsPaths.directory = dir + "/localdata/tls";
  manager.passwdTool = dir + "/no-such-tool/mosquitto_passwd";
  manager.brokerCommand = {dir + "/no-such-tool/mosquitto", "-c", manager.configPath};
}

}  // namespace fuzz_support

#endif  // QEV_FUZZ_ISOLATED_MANAGER_H_
