// Download and upload of the configuration file and the user file. Downloads
// hand out the lines with CR LF ends; uploads replace a file as a whole, so a
// failed upload leaves the old file as it was. Web thread, manager mutex held.
#include <sys/types.h>

#include <fstream>
#include <string>

#include "broker/broker_manager.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace {

// The file's lines, each followed by "\r\n". Throws what the stream or the
// allocation throws.
std::string readWithCrLf(const std::string& path) {
  std::string result;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    result += line;
    result += "\r\n";
  }
  return result;
}

// The user file holds password hashes: owner only.
constexpr mode_t kUsersFileMode = 0700;

bool replaceAndLog(const std::string& path, const std::string& text, mode_t mode) {
  if (replaceFile(path, text, mode, nullptr)) return true;
  DIAG_LOG(kLogFailure, "Can't write %s", path.c_str());
  return false;
}

}  // namespace

std::string BrokerManager::readConfigFile() const {
  if (!fileExists(configPath)) return "Empty config filename";
  try {
    return readWithCrLf(configPath);
  } catch (const std::exception&) {
    return "Error";
  }
}

std::string BrokerManager::readUsersFile() const {
  if (!fileExists(usersPath)) return {};
  try {
    return readWithCrLf(usersPath);
  } catch (const std::exception&) {
    return {};
  }
}

bool BrokerManager::writeConfigFile(const std::string& text) {
  if (!replaceAndLog(configPath, text, defaultFileMode())) return false;
  restartRequired = true;
  return true;
}

bool BrokerManager::writeUsersFile(const std::string& text) {
  if (!replaceAndLog(usersPath, text, kUsersFileMode)) return false;
  restartRequired = true;
  return true;
}
