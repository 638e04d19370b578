// The broker's user (password) file and its accounts. Changes go through the
// password tool (mosquitto_passwd), run without a shell so that a name or
// password is always exactly one argument, on a private copy of the user file
// that replaces the file only when it came out whole.
//
// Threads: any; the manager calls these under its lock. Each function logs its
// own failures.
#ifndef QEV_BROKER_ACCOUNTS_H_
#define QEV_BROKER_ACCOUNTS_H_

#include <cstddef>
#include <string>

// Bounds no real account comes near. Mosquitto 2.0.11 reads its password file
// in lines of up to 255 bytes; a longer line (a 142-byte name with its hash)
// makes each reload keep memory, and with the daemon's memory_limit the 41st
// reload fails with "Out of memory": every login refused until a restart. A
// 128-byte name and a hash of the tool (112 bytes) stay within the line.
inline constexpr size_t kMaxAccountNameBytes = 128;
inline constexpr size_t kMaxAccountPasswordBytes = 256;
// A line of an uploaded user file, without its "\n" (a CR before it counted).
inline constexpr size_t kMaxUsersLineBytes = 254;

// The password tool and its options.
struct PasswordTool {
  std::string program = "mosquitto_passwd";  // searched on PATH
  std::string optBatch = "-b";
  std::string optDelete = "-D";
  std::string optUpgrade = "-U";
};

// Creates the user file with the default account and a generated password:
// the plain line goes to a private temporary file (0700 from the first byte),
// the tool hashes it there, and only the hashed file is put in place, so no
// plain password is ever in the user file. When the tool fails (or is missing)
// the user file is created empty (0700): no account, no secret on disk; the
// broker runs as it would with an account whose password nobody knows. False
// then, or when no file could be written; logged.
bool createUsersFile(const PasswordTool& tool, const std::string& usersPath);

// Adds the account of a "name:password" value, or changes its password;
// `operation` ("addUser", "passwordUser") names it in the log. False without
// running the tool (the reason logged, never the password) for a value without
// ":", a name refusedAccountName refuses, or a password
// longer than kMaxAccountPasswordBytes or with a control character: the tool
// would write a line it later reads as corrupt, after which it refuses every
// change, or one the broker cannot keep reading. False with the file
// unchanged when the tool failed or left an incomplete file.
bool setAccount(const char* operation, const PasswordTool& tool, const std::string& usersPath,
                const std::string& value);
// Why setAccount refuses `name` ("a name with \":\"", ...); nullptr when it
// takes it: a name that is empty, longer than kMaxAccountNameBytes, holds ":",
// starts or ends with a space (the broker drops those spaces, and the account
// would log in under another name), is not UTF-8, or holds a control
// character, a noncharacter or an invisible formatting character
// (isFormatCharacter: one name would show as another).
const char* refusedAccountName(const std::string& name);

// Deletes the account named by the whole value: refused for a name that is
// empty, holds ":", is not UTF-8 or holds a control character; a name over
// the length bound or with a noncharacter or formatting character still goes,
// so an account made before those were refused can be removed.
bool deleteAccount(const PasswordTool& tool, const std::string& usersPath,
                   const std::string& name);

// True when an uploaded user file may replace the old one: every line is
// "name:entry" of at most kMaxUsersLineBytes with a name setAccount would take
// and a non-empty entry without control characters (a line may end in CR LF, as downloads give them; the last
// may lack its end; empty text holds no accounts). Otherwise false, and *why
// names the first bad line without quoting it.
bool checkUsersText(const std::string& text, std::string* why);

// "<user><username>..</username><password>..</password></user>" per line of the
// user file ("&", "<", ">" escaped; bytes XML does not allow, or that are not
// UTF-8, shown as U+FFFD, so the answer always parses) into *xml; empty when
// the file is missing. False (logged) when the file exists but can't be read.
bool listAccounts(const std::string& usersPath, std::string* xml);

// Forces the user file's permission bits to 0700; the outcome is only logged.
void checkUsersPermission(const std::string& usersPath);

// `length` characters drawn uniformly from a-z, A-Z, 0-9 and "!@#$%^&*()";
// empty for length <= 0.
std::string generatePassword(int length);

// "name:******" for an account value, so no password reaches the log.
std::string redactAccountValue(const std::string& value);

#endif  // QEV_BROKER_ACCOUNTS_H_
