// The broker's user accounts (see accounts.h).
#include "broker/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/subprocess.h"
#include "util/text.h"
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

// Splits "name:password" at the first ":". False for a value without ":".
bool splitAccountValue(const std::string& value, Account* account) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  account->name = value.substr(0, colon);
  account->password = value.substr(colon + 1);
  return true;
}

// Why the tool must never get `name` (it would write a line that it reads back
// as corrupt, or one of another account, and from then on refuse every change;
// or, for a new name, one the broker cannot keep reading, or one that looks
// like another's); nullptr when the name may go. An existing account is
// deleted by any name the tool can take, so one made before these bounds can
// still go.
const char* refusedName(const std::string& name, bool newName = true) {
  if (name.empty()) return "an empty name";
  if (newName && name.size() > kMaxAccountNameBytes) return "a name that is too long";
  if (name.find(':') != std::string::npos) return "a name with \":\"";
  // The broker drops the spaces around a name of its password file: the
  // account would log in under another name.
  if (newName && (name.front() == ' ' || name.back() == ' ')) {
    return "a name that starts or ends with a space";
  }
  const char* why = newName ? refusedNameText(name) : refusedBrokerText(name);
  if (why == nullptr) return nullptr;
  if (std::strcmp(why, "is not UTF-8") == 0) return "a name that is not UTF-8";
  if (std::strcmp(why, "holds a control character") == 0) return "a name with a control character";
  if (!newName) return nullptr;  // a noncharacter: the tool takes it
  if (std::strcmp(why, "holds a noncharacter") == 0) return "a name with a noncharacter";
  return "a name with an invisible formatting character";
}

}  // namespace

const char* refusedAccountName(const std::string& name) { return refusedName(name); }

namespace {

const char* refusedPassword(const std::string& password) {
  if (password.size() > kMaxAccountPasswordBytes) return "a password that is too long";
  return hasControlByte(password) ? "a password with a control character" : nullptr;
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

// The account names of a user file: the text before the first ":" of each line.
std::set<std::string> accountNames(const std::string& content) {
  std::set<std::string> names;
  for (const std::string& line : splitLines(content)) {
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
  if (readFileText(usersPath, &before) != 0) {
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
  } else if (readFileText(copyPath, &after) != 0 || !changedWhole(before, after, name, deleted)) {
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
  // Step 1: the default account with its plain password goes into a private
  // temporary file, 0700 from the first byte, never into the user file itself.
  const std::string password = generatePassword(kDefaultPasswordLength);
  const std::string plain = std::string(kDefaultAccount) + ":" + password + "\n";
  std::string tempPath;
  std::string error;
  if (!writeTempFile(usersPath, plain, 0700, &tempPath, &error)) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write users file %s: %s", kLogSource, "loadConfig",
             usersPath.c_str(), error.c_str());
    return false;
  }
  // Step 2: the tool hashes it there. Only a hashed line counts: a tool that
  // exits 0 but left the password as it was must not put it on disk.
  const int status = runProcess({tool.program, tool.optUpgrade, tempPath});
  std::string hashed;
  const std::string prefix = std::string(kDefaultAccount) + ":$";
  const bool isHashed = exitedCleanly(status) && readFileText(tempPath, &hashed) == 0 &&
                        hashed.compare(0, prefix.size(), prefix) == 0 &&
                        hashed.back() == '\n' && hashed.find(password) == std::string::npos;
  if (isHashed) {
    // Step 3: the hashed file takes its place.
    if (commitTempFile(tempPath, usersPath, &error)) return true;
    DIAG_LOG(kLogFailure, "%s/%s: Can't write users file %s: %s", kLogSource, "loadConfig",
             usersPath.c_str(), error.c_str());
    return false;
  }
  unlink(tempPath.c_str());
  // Without the tool no password can be hashed. An empty user file keeps the
  // broker running as it would with a default account whose random password
  // nobody knows: no one gets in with an account, and no secret is on disk.
  // Accounts can be added once the tool works.
  DIAG_LOG(kLogFailure, "Can't upgrade users.txt file");
  DIAG_LOG(kLogFailure, "%s/%s: %s could not hash the default account (%s); %s starts empty",
           kLogSource, "loadConfig", tool.program.c_str(), describeWaitStatus(status).c_str(),
           usersPath.c_str());
  if (!replaceFile(usersPath, "", 0700, &error)) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write users file %s: %s", kLogSource, "loadConfig",
             usersPath.c_str(), error.c_str());
  }
  return false;
}

bool setAccount(const char* operation, const PasswordTool& tool, const std::string& usersPath,
                const std::string& value) {
  Account account;
  if (!splitAccountValue(value, &account)) {
    DIAG_LOG(kLogFailure, "%s: refused a value without \":\"", operation);
    return false;
  }
  const char* refused = refusedName(account.name);
  if (refused == nullptr) refused = refusedPassword(account.password);
  if (refused != nullptr) {
    DIAG_LOG(kLogFailure, "%s: refused %s", operation, refused);
    return false;
  }
  return changeAccount(operation,
                       {tool.program, tool.optBatch, usersPath, account.name, account.password},
                       account.name, false);
}

bool deleteAccount(const PasswordTool& tool, const std::string& usersPath,
                   const std::string& name) {
  if (const char* refused = refusedName(name, false)) {
    DIAG_LOG(kLogFailure, "deleteUser: refused %s", refused);
    return false;
  }
  return changeAccount("deleteUser", {tool.program, tool.optDelete, usersPath, name}, name, true);
}

bool checkUsersText(const std::string& text, std::string* why) {
  size_t number = 0;
  for (std::string line : splitLines(text)) {
    ++number;
    // The broker reads a longer line in pieces, and each reload then keeps
    // memory it never gives back, until it refuses every login.
    const bool tooLong = line.size() > kMaxUsersLineBytes;
    // Downloads end lines with CR LF; such a file comes back as it went.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    const char* refused = nullptr;
    if (tooLong) {
      refused = "a line that is too long";
    } else if (colon == std::string::npos) {
      refused = "no \"name:entry\"";
    } else if ((refused = refusedName(line.substr(0, colon))) == nullptr &&
               (colon + 1 == line.size() || hasControlByte(line.substr(colon + 1)))) {
      refused = "an empty entry or one with a control character";
    }
    if (refused != nullptr) {
      *why = "line " + std::to_string(number) + " holds " + refused;
      return false;
    }
  }
  return true;
}

bool listAccounts(const std::string& usersPath, std::string* xml) {
  std::string text;
  int error = readFileText(usersPath, &text);
  if (error == ENOENT) {
    xml->clear();
    return true;
  }
  if (error != 0) {
    DIAG_LOG(kLogFailure, "Can't read %s: %s", usersPath.c_str(), std::strerror(error));
    return false;
  }
  std::string result;
  for (const std::string& line : splitLines(text)) {
    // A line without ":" serves whole as name and as entry. The escape makes
    // any byte the file holds safe for the page's parser.
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string entry = colon == std::string::npos ? line : line.substr(colon + 1);
    result += xmlTextElement("user", xmlTextElement("username", escapeXmlText(name)) +
                                         xmlTextElement("password", escapeXmlText(entry)));
  }
  *xml = std::move(result);
  return true;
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
