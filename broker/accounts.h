// The broker's user (password) file and its accounts. Changes go through the
// password tool (mosquitto_passwd), run without a shell so that a name or
// password is always exactly one argument, on a private copy of the user file
// that replaces the file only when it came out whole.
//
// Threads: any; the manager calls these under its lock. Each function logs its
// own failures.
#ifndef QEV_BROKER_ACCOUNTS_H_
#define QEV_BROKER_ACCOUNTS_H_

#include <string>

// The password tool and its options.
struct PasswordTool {
  std::string program = "mosquitto_passwd";  // searched on PATH
  std::string optBatch = "-b";
  std::string optDelete = "-D";
  std::string optUpgrade = "-U";
};

// Creates the user file with the default account and a generated password,
// 0700 from the first byte, then has the tool hash it. False when the file could
// not be written or the tool failed.
bool createUsersFile(const PasswordTool& tool, const std::string& usersPath);

// Adds the account of a "name:password" value, or changes its password;
// `operation` ("addUser", "passwordUser") names it in the log. False without
// running the tool for a value without ":" or with a NUL byte anywhere; false
// with the file unchanged when the tool failed or left an incomplete file.
bool setAccount(const char* operation, const PasswordTool& tool, const std::string& usersPath,
                const std::string& value);
// Deletes the account named by the whole value (refused with a NUL byte).
bool deleteAccount(const PasswordTool& tool, const std::string& usersPath,
                   const std::string& name);

// "<user><username>..</username><password>..</password></user>" per line of the
// user file ("&", "<", ">" escaped) into *xml; empty when the file is missing.
// False when reading threw.
bool listAccounts(const std::string& usersPath, std::string* xml);

// Forces the user file's permission bits to 0700; the outcome is only logged.
void checkUsersPermission(const std::string& usersPath);

// `length` characters drawn uniformly from a-z, A-Z, 0-9 and "!@#$%^&*()";
// empty for length <= 0.
std::string generatePassword(int length);

// "name:******" for an account value, so no password reaches the log.
std::string redactAccountValue(const std::string& value);

#endif  // QEV_BROKER_ACCOUNTS_H_
