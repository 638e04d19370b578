// The broker's user accounts (see accounts.h).
#include "broker/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/subprocess.h"
#include "util/xml.h"

namespace {

constexpr const char kHiddenPassword[] = "******";
constexpr char kDefaultAccount[] = "axis_mqtt_default";
constexpr int kDefaultPasswordLength = 32;

constexpr char kPasswordAlphabet[] =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789"
    "!@#$%^&*()";
constexpr int kPasswordAlphabetSize = sizeof kPasswordAlphabet - 1;
static_assert(kPasswordAlphabetSize == 72, "password alphabet");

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
  return escapeForLog(line);
}

bool readWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *content = text.str();
  return !in.bad();
}

// The account names of a user file: the text before the first ":" of each line.
std::set<std::string> accountNames(const std::string& content) {
  std::set<std::string> names;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line.substr(0, line.find(':')));
  }
  return names;
}

// What the change of one account must leave: every other account still there,
// the account itself present (or gone, when deleted), and a last line that was
// written to its end.
bool changedWhole(const std::string& before, const std::string& after, const std::string& name,
                  bool deleted) {
  if (!after.empty() && after.back() != '\n') return false;
  std::set<std::string> expected = accountNames(before);
  std::set<std::string> found = accountNames(after);
  expected.erase(name);
  for (const std::string& other : expected) {
    if (found.count(other) == 0) return false;
  }
  return (found.count(name) != 0) != deleted;
}

// Runs the tool (argv[2] names the user file) on a private copy of the user
// file, and puts the copy in place only when the tool succeeded and the copy
// came out whole. mosquitto_passwd rewrites its file in place and, on a full
// disk, exits 0 with the file cut short: run on the real file, that would lose
// accounts.
bool changeAccount(const char* operation, std::vector<std::string> argv, const std::string& name,
                   bool deleted) {
  const std::string usersPath = argv[2];
  std::string before;
  std::string copyPath;
  std::string error;
  if (!readWholeFile(usersPath, &before)) {
    DIAG_LOG(kLogFailure, "%s: Can't read %s", operation, usersPath.c_str());
    return false;
  }
  if (!writeTempFile(usersPath, before, 0700, &copyPath, &error)) {
    DIAG_LOG(kLogFailure, "%s: Can't copy %s: %s", operation, usersPath.c_str(), error.c_str());
    return false;
  }
  argv[2] = copyPath;
  DIAG_LOG(kLogTrace, "%s [%s]", operation, commandForLog(argv, !deleted).c_str());
  int status = runProcess(argv);
  std::string after;
  if (!exitedCleanly(status)) {
    DIAG_LOG(kLogFailure, "%s: %s failed (%s)", operation, argv[0].c_str(),
             describeWaitStatus(status).c_str());
  } else if (!readWholeFile(copyPath, &after) || !changedWhole(before, after, name, deleted)) {
    DIAG_LOG(kLogFailure, "%s: %s left an incomplete file; %s unchanged", operation,
             argv[0].c_str(), usersPath.c_str());
  } else if (!commitTempFile(copyPath, usersPath, &error)) {
    DIAG_LOG(kLogFailure, "%s: Can't replace %s: %s", operation, usersPath.c_str(),
             error.c_str());
    return false;
  } else {
    return true;
  }
  unlink(copyPath.c_str());
  return false;
}

}  // namespace

bool createUsersFile(const PasswordTool& tool, const std::string& usersPath) {
  // The file holds a plain-text password until the tool hashes it, so it is
  // created 0700 from the first byte.
  std::string content =
      std::string(kDefaultAccount) + ":" + generatePassword(kDefaultPasswordLength) + "\n";
  std::string error;
  bool written = replaceFile(usersPath, content, 0700, &error);
  if (!written) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write users file %s: %s", kLogSource, "loadConfig",
             usersPath.c_str(), error.c_str());
  }
  if (!exitedCleanly(runProcess({tool.program, tool.optUpgrade, usersPath}))) {
    DIAG_LOG(kLogFailure, "Can't upgrade users.txt file");
    return false;
  }
  return written;
}

bool setAccount(const char* operation, const PasswordTool& tool, const std::string& usersPath,
                const std::string& value) {
  Account account;
  if (!splitAccountValue(value, &account)) {
    DIAG_LOG(kLogFailure, "%s: refused a value without \":\" or with a NUL byte", operation);
    return false;
  }
  return changeAccount(operation,
                       {tool.program, tool.optBatch, usersPath, account.name, account.password},
                       account.name, false);
}

bool deleteAccount(const PasswordTool& tool, const std::string& usersPath,
                   const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    DIAG_LOG(kLogFailure, "deleteUser: refused a value with a NUL byte");
    return false;
  }
  return changeAccount("deleteUser", {tool.program, tool.optDelete, usersPath, name}, name, true);
}

bool listAccounts(const std::string& usersPath, std::string* xml) {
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
    *xml = std::move(result);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void checkUsersPermission(const std::string& usersPath) {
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

std::string generatePassword(int length) {
  if (length <= 0) return {};
  // A fresh generator per call, from one value of the system's random device.
  std::random_device device("default");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> index(0, kPasswordAlphabetSize - 1);
  std::string password;
  password.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) password += kPasswordAlphabet[index(generator)];
  return password;
}

std::string redactAccountValue(const std::string& value) {
  return value.substr(0, value.find(':')) + ":" + kHiddenPassword;
}
