// Topic permissions per account: the broker's permission file
// (localdata/acl.txt, in Mosquitto's acl_file format) and the rules it holds.
// The daemon writes the file whole from its own list: one block of rules per
// account of the user file, and the rules of anonymous clients before the
// first block. An account (or the anonymous clients) without rules of its own
// gets full access (readwrite on every topic, read on $SYS/#), as before the
// file existed: with a permission file in force the broker lets a client
// without a matching rule do nothing.
//
// Threads: pure functions of their arguments; the manager calls them under its
// lock.
#ifndef QEV_BROKER_ACCESS_H_
#define QEV_BROKER_ACCESS_H_

#include <string>
#include <utility>
#include <vector>

// One rule: `access` is "read", "write", "readwrite" or "deny"; `filter` an
// MQTT topic filter.
struct AccessRule {
  std::string access;
  std::string filter;
  bool operator==(const AccessRule& other) const {
    return access == other.access && filter == other.filter;
  }
};
using AccessRules = std::vector<AccessRule>;

// Everyone's rules, accounts in the order of the user file.
struct AccessList {
  AccessRules anonymous;
  std::vector<std::pair<std::string, AccessRules>> accounts;
};

// readwrite "#" and read "$SYS/#": what a client has without a permission file.
AccessRules fullAccess();

// Why the topic filter may not stand in a rule; nullptr when it may. Refused:
// empty, longer than 65535 bytes, not UTF-8, a control character, white space
// at its start or end (the broker would read the line otherwise), "#" other
// than as the whole last level, "+" other than as a whole level.
const char* refusedFilter(const std::string& filter);

// Parses the rules of one account (`account` its name) or, with `account`
// nullptr, of the anonymous clients: one rule a line ("read FILTER", "write
// FILTER", "readwrite FILTER", "deny FILTER"; a CR before a line end and
// empty lines are ignored; no lines: no access). "%u" in a filter stands for
// the account's name and is replaced by it; "%c" is refused, as the broker
// takes a client id only in rules that bind every client. False with *why
// naming the first bad line (without quoting it) otherwise.
bool parseAccessRules(const std::string& text, const std::string* account, AccessRules* rules,
                      std::string* why);

// Reads a permission file: comments, empty lines, "user NAME" starting an
// account's block, and "topic [read|write|readwrite|deny] FILTER" lines
// (without an access word: readwrite), those before any "user" line being the
// anonymous clients'. Filters are taken as they stand, as the broker takes
// them. Each name may have one block, and must be in `names` (the accounts
// that exist) unless that is nullptr.
// False with *why naming the first bad line otherwise: another kind of line,
// a bad filter, a name with a control character or not in `names`, or a
// second block for a name.
bool parseAccessFile(const std::string& text, const std::vector<std::string>* names,
                     AccessList* list, std::string* why);

// The list the file must hold for the accounts `names`: the rules `stored`
// holds for each, full access for an account it has none for; accounts not in
// `names` are dropped. The anonymous rules are kept.
AccessList accessForAccounts(const AccessList& stored, const std::vector<std::string>& names);

// The file text of the list.
std::string accessFileText(const AccessList& list);

// "<anonymous><rule>..</rule>..</anonymous><account><username>..</username>
// <rule>..</rule>..</account>.." with each rule as its line ("read camera/#"),
// every text XML-escaped.
std::string accessXml(const AccessList& list);

// The names of the accounts in a user file's text: the text before the first
// ":" of each line, each once; empty ones and ones with a control character
// (no rule line could name them) left out: such an account gets no access.
std::vector<std::string> accountNamesOf(const std::string& usersText);

#endif  // QEV_BROKER_ACCESS_H_
