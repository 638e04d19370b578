// The broker's user accounts: changes go through the password tool, run without
// a shell so that a name or password is always exactly one argument; listing
// and the permission guard read the user file. Called with the manager's mutex
// held (web thread; checkUsersPermission also from startBroker).
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker/broker_manager.h"
#include "util/log.h"
#include "util/subprocess.h"

namespace {

constexpr const char kHiddenPassword[] = "******";

struct Account {
  std::string name;
  std::string password;
};

// Splits "name:password" at the first ":". False for a value the tool must never
// see: one without ":" or one holding a NUL byte, which no C argument can carry.
bool splitAccountValue(const std::string& value, Account* account) {
  size_t colon = value.find(':');
  if (colon == std::string::npos || value.find('\0') != std::string::npos) return false;
  account->name = value.substr(0, colon);
  account->password = value.substr(colon + 1);
  return true;
}

// The command line as a log shows it: words joined by spaces, the password
// (when there is one, the last word) replaced.
std::string commandForLog(std::vector<std::string> argv, bool lastIsPassword) {
  if (lastIsPassword && !argv.empty()) argv.back() = kHiddenPassword;
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// Runs the tool; true when it exited with status 0.
bool runPasswordTool(const char* operation, const std::vector<std::string>& argv) {
  int status = runProcess(argv);
  if (exitedCleanly(status)) return true;
  DIAG_LOG(kLogFailure, "%s: %s failed (%s)", operation, argv[0].c_str(),
           describeWaitStatus(status).c_str());
  return false;
}

std::string escapeXmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string BrokerManager::addUser(const std::string& value) {
  Account account;
  if (!splitAccountValue(value, &account)) {
    DIAG_LOG(kLogFailure, "addUser: refused a value without \":\" or with a NUL byte");
    return "Error";
  }
  std::vector<std::string> argv = {passwdTool, optBatch, usersPath, account.name, account.password};
  DIAG_LOG(kLogTrace, "addUser [%s]", commandForLog(argv, true).c_str());
  if (!runPasswordTool("addUser", argv)) return "Error";
  restartRequired = true;
  return "Ok";
}

std::string BrokerManager::passwordUser(const std::string& value) {
  Account account;
  if (!splitAccountValue(value, &account)) {
    DIAG_LOG(kLogFailure, "passwordUser: refused a value without \":\" or with a NUL byte");
    return "Error";
  }
  std::vector<std::string> argv = {passwdTool, optBatch, usersPath, account.name, account.password};
  DIAG_LOG(kLogTrace, "passwordUser [%s]", commandForLog(argv, true).c_str());
  if (!runPasswordTool("passwordUser", argv)) return "Error";
  restartRequired = true;
  return "Ok";
}

std::string BrokerManager::deleteUser(const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    DIAG_LOG(kLogFailure, "deleteUser: refused a value with a NUL byte");
    return "Error";
  }
  std::vector<std::string> argv = {passwdTool, optDelete, usersPath, value};
  DIAG_LOG(kLogTrace, "deleteUser [%s]", commandForLog(argv, false).c_str());
  if (!runPasswordTool("deleteUser", argv)) return "Error";
  restartRequired = true;
  return "Ok";
}

std::string BrokerManager::listUsers() const {
  try {
    std::string result;
    std::ifstream in(usersPath);
    for (std::string line; std::getline(in, line);) {
      // A line without ":" serves whole as name and as entry.
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string entry = colon == std::string::npos ? line : line.substr(colon + 1);
      result += xmlTextElement("user", xmlTextElement("username", escapeXmlText(name)) +
                                           xmlTextElement("password", escapeXmlText(entry)));
    }
    return result;
  } catch (const std::exception&) {
    return "Failed";
  }
}

void BrokerManager::checkUsersPermission() {
  struct stat st;
  if (stat(usersPath.c_str(), &st) != 0) {
    DIAG_LOG(kLogFailure, "Can't check users.txt permission!");
    return;
  }
  // Only the nine permission bits count; set-id and sticky bits are left alone.
  if ((st.st_mode & 0777) == 0700) {
    DIAG_LOG(kLogTrace, "Users.txt permissions is correct - 0700.\n");
    return;
  }
  DIAG_LOG(kLogTrace, "Users.txt permissions is different than 0700.\n");
  if (chmod(usersPath.c_str(), 0700) != 0) {
    DIAG_LOG(kLogFailure, "Can't change users.txt permission!");
    return;
  }
  DIAG_LOG(kLogTrace, "Users.txt permissions is now 0700.\n");
}

std::string redactAccountValue(const std::string& value) {
  return value.substr(0, value.find(':')) + ":" + kHiddenPassword;
}
