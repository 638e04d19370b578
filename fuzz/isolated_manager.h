// For the fuzz targets that drive the broker manager: a manager confined to the
// scratch directory.
#ifndef QEV_FUZZ_ISOLATED_MANAGER_H_
#define QEV_FUZZ_ISOLATED_MANAGER_H_

#include <uriparser/Uri.h>

#include <cstring>
#include <string>

#include "broker/broker_manager.h"
#include "fuzz/fuzz_support.h"

namespace fuzz_support {

// The manager's files in the scratch directory and its tools at paths that do
// not exist, so an input can never start a broker or a password tool.
inline BrokerManagerOptions isolated() {
  const std::string& dir = scratchDir();
  BrokerManagerOptions options;
  options.configPath = dir + "/localdata/mosquitto.conf";
  options.usersPath = dir + "/localdata/users.txt";
  options.aclPath = dir + "/localdata/acl.txt";
  options.tlsPaths.directory = dir + "/localdata/tls";
  options.passwordTool.program = dir + "/no-such-tool/mosquitto_passwd";
  options.brokerProgram = dir + "/no-such-tool/mosquitto";
  return options;
}


// Splits the query with the same library calls as the request loop, so the keys
// seen here are exactly the keys the dispatcher would see.
inline bool startsAProcess(const std::string& uri) {
  static const char* const kSpawningKeys[] = {"mqtt_start", "addUser", "passUser", "deleteUser"};
  UriUriA parsed;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&parsed, uri.c_str(), &errorPos) != URI_SUCCESS) return false;
  bool found = false;
  UriQueryListA* pairs = nullptr;
  int count = 0;
  if (parsed.query.first != nullptr &&
      uriDissectQueryMallocA(&pairs, &count, parsed.query.first, parsed.query.afterLast) ==
          URI_SUCCESS) {
    for (UriQueryListA* pair = pairs; pair != nullptr; pair = pair->next) {
      for (const char* key : kSpawningKeys) {
        if (pair->key != nullptr && strcmp(pair->key, key) == 0) found = true;
      }
    }
    uriFreeQueryListA(pairs);
  }
  uriFreeUriMembersA(&parsed);
  return found;
}

}  // namespace fuzz_support

#endif  // QEV_FUZZ_ISOLATED_MANAGER_H_
