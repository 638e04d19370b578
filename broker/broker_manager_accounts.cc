// The manager's account and topic permission operations (see
// broker_manager.h): the user file through the password tool, the permission
// file kept in step with it, and the broker asked to reload both.
#include "broker/broker_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "broker/config_reload.h"
#include "broker/file_transfer.h"
#include "util/log.h"
#include "util/read_file.h"

// --- Accounts ------------------------------------------------------------------

bool BrokerManager::accountChange(bool changed) {
  // Returns false and touches nothing when the password tool reports no change; otherwise the
  // permission file is brought in step with the accounts first, so the reload that follows reads
  // both files in agreement.
  if (!changed) return false;
  syncAccess();
  reloadAccounts();
  return true;
}

void BrokerManager::reloadAccounts() {
  std::string now;
  // The running text is compared only when the broker's start-up file was read and a broker
  // process is alive; reloadBreaks then decides whether the saved file differs from the running
  // one in a way a reload must not pick up.
  if (startedConfigRead_ && runner_.brokerPid() > 0 && readFileText(options_.configPath, &now) == 0 &&
      reloadBreaks(runningConfig_, now)) {
    // The reload would read the saved per_listener_settings too, and the
    // broker would then refuse every client: the accounts wait for a restart.
    DIAG_LOG(kLogFailure, "Mosquitto not reloaded: a saved per_listener_settings waits for a restart");
    // Nothing is sent to the broker here; the raised flag is the only trace that the account
    // change is still pending.
    restartRequired_ = true;
    return;
  }
  // With no broker alive the next start reads the file anyway.
  if (runner_.reload() || runner_.brokerPid() <= 0) return;
  DIAG_LOG(kLogFailure, "Can't make Mosquitto reload its password file");
  restartRequired_ = true;
}

bool BrokerManager::addUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock covers the tool run, the permission sync and the reload, so two account calls never
  // interleave their file writes.
  return accountChange(setAccount("addUser", options_.passwordTool, options_.usersPath, value));
}

bool BrokerManager::passwordUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountChange(setAccount("passwordUser", options_.passwordTool, options_.usersPath, value));
}

bool BrokerManager::deleteUser(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountChange(deleteAccount(options_.passwordTool, options_.usersPath, value));
}

// Reads the user file as it stands; the password tool is not run.
bool BrokerManager::listUsers(std::string* xml) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listAccounts(options_.usersPath, xml);
}

// --- Topic permissions -----------------------------------------------------------

bool BrokerManager::currentAccess(AccessList* list, std::vector<std::string>* names,
                                  std::string* why) const {
  std::string users;
  int error = readFileText(options_.usersPath, &users);
  // A missing user file is not an error: it reads as empty text and so yields no account names.
  if (error != 0 && error != ENOENT) {
    *why = "the user file can't be read";
    DIAG_LOG(kLogFailure, "Can't read %s: %s", options_.usersPath.c_str(), std::strerror(error));
    return false;
  }
  *names = accountNamesOf(users);
  std::string text;
  AccessList stored;
  error = readFileText(options_.aclPath, &text);
  if (error == ENOENT) {
    // Without the file the broker lets everyone do everything; a camera keeps
    // that until rules are set.
    stored.anonymous = fullAccess();
  } else if (error != 0) {
    *why = "the permission file can't be read";
    DIAG_LOG(kLogFailure, "Can't read %s: %s", options_.aclPath.c_str(), std::strerror(error));
    return false;
  } else if (!parseAccessFile(text, nullptr, &stored, why)) {
    DIAG_LOG(kLogFailure, "%s: %s; left as it is", options_.aclPath.c_str(), why->c_str());
    *why = "the permission file holds a bad line (" + *why + ")";
    return false;
  }
  *list = accessForAccounts(stored, *names);
  return true;
}

bool BrokerManager::storeAccess(const AccessList& list) {
  const std::string text = accessFileText(list);
  std::string old;
  // An identical file is left untouched and counts as stored; an unreadable one is always
  // rewritten.
  if (readFileText(options_.aclPath, &old) == 0 && old == text) return true;
  // Holds the account names, like the user file: owner only.
  return replaceWholeFile(options_.aclPath, text, kUsersFileMode);
}

void BrokerManager::syncAccess() {
  AccessList list;
  std::vector<std::string> names;
  std::string why;
  // A failure is dropped here: the permission file then stays as it was, and the reason is
  // discarded.
  if (currentAccess(&list, &names, &why)) storeAccess(list);
}

std::string BrokerManager::changeAccess(const char* operation, const std::string* account,
                                        const std::string& rules) {
  AccessList list;
  std::vector<std::string> names;
  AccessRules parsed;
  std::string why;
  // A null account makes the rules the anonymous ones; otherwise they are parsed for that account.
  if (currentAccess(&list, &names, &why) && parseAccessRules(rules, account, &parsed, &why)) {
    AccessRules* target = &list.anonymous;
    if (account != nullptr) {
      auto found = std::find_if(list.accounts.begin(), list.accounts.end(),
                                [&](const auto& entry) { return entry.first == *account; });
      // Only names already in the list can receive rules, so an account must exist in the user
      // file before its permissions are set.
      target = found != list.accounts.end() ? &found->second : nullptr;
      if (target == nullptr) why = "no account of that name";
    }
    if (target != nullptr) {
      *target = std::move(parsed);
      if (storeAccess(list)) {
        reloadAccounts();
        return "";
      }
      why = "the permission file could not be written";
    }
  }
  // Every refusal path ends here with a non-empty reason; an empty return means the rules were
  // stored and a reload was asked for.
  DIAG_LOG(kLogFailure, "%s refused: %s", operation, why.c_str());
  return why;
}

std::string BrokerManager::setAccess(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The name ends at the first colon, so "cam:a:b" gives the name "cam" and the rules "a:b".
  const size_t colon = value.find(':');
  if (colon == std::string::npos) {
    DIAG_LOG(kLogFailure, "setAccess refused: no \"name:rules\"");
    return "no \"name:rules\"";
  }
  const std::string name = value.substr(0, colon);
  return changeAccess("setAccess", &name, value.substr(colon + 1));
}

std::string BrokerManager::setAnonymousAccess(const std::string& rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null selects the anonymous rules rather than any account.
  return changeAccess("setAnonymousAccess", nullptr, rules);
}

bool BrokerManager::listAccess(std::string* xml) const {
  std::lock_guard<std::mutex> lock(mutex_);
  AccessList list;
  std::vector<std::string> names;
  std::string why;
  if (!currentAccess(&list, &names, &why)) return false;
  *xml = accessXml(list);
  return true;
}
