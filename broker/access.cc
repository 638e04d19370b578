// Topic permissions per account (see access.h).
#include "broker/access.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "util/text.h"
#include "util/xml.h"

namespace {

// A filter of exactly 65535 bytes is still taken and one of 65536 is refused, as the test checks.
constexpr size_t kFilterLimit = 65535;  // the longest topic MQTT can carry

// Only membership is checked, so the order of the four words does not matter.
const char* const kAccessWords[] = {"read", "write", "readwrite", "deny"};

bool isAccessWord(const std::string& word) {
  return std::find(std::begin(kAccessWords), std::end(kAccessWords), word) !=
         std::end(kAccessWords);
}

// Only space and tab count; refusedFilter applies this to the filter's first and last byte.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text's lines without their "\n" and a CR before it.
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  for (std::string& line : lines) {
    // Only one CR is dropped per line, so a line ending in two CRs keeps one; parseAccessFile then
    // refuses that as a control character in a name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

std::string lineReason(size_t number, const std::string& what) {
  return "line " + std::to_string(number) + " " + what;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that itself holds `from` is
  // not replaced again: in "home/%u/%u" with "alice" the first match is at 5, and the search
  // resumes at 10 and finds the second at 11.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes XML does not allow, or that are not UTF-8, become U+FFFD, so the answer
// always parses (a name comes from the user file as it stands).
std::string xmlSafeText(const std::string& text) {
  std::string result;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    uint32_t code;
    // These ranges are the characters XML 1.0 allows; surrogates and U+FFFE/U+FFFF are replaced.
    const bool valid = decodeUtf8(text, &at, &code) &&
                       (code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                        (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000);
    if (valid) {
      result.append(text, start, at - start);
    } else {
      result += "\xEF\xBF\xBD";
    }
  }
  // Escaping comes last, so the replacement character is never escaped and an "&" or "<" kept
  // above still is.
  return escapeXmlText(result);
}

// "access filter" is both the text after "topic " in the file and the text of a rule element in
// the XML.
std::string ruleText(const AccessRule& rule) { return rule.access + " " + rule.filter; }

}  // namespace

// In MQTT "#" does not match topics starting with "$", so $SYS needs a rule of its own.
AccessRules fullAccess() { return {{"readwrite", "#"}, {"read", "$SYS/#"}}; }

const char* refusedFilter(const std::string& filter) {
  // The empty case goes first so that front() and back() below always have a byte.
  if (filter.empty()) return "an empty topic filter";
  if (filter.size() > kFilterLimit) return "a topic filter longer than 65535 bytes";
  for (size_t at = 0; at < filter.size();) {
    uint32_t code;
    if (!decodeUtf8(filter, &at, &code)) return "a topic filter that is not UTF-8";
    if (isControlCharacter(code)) {
      return "a topic filter with a control character";
    }
  }
  // The filter is known to be UTF-8 by now, so its first and last bytes are whole characters.
  if (isBlank(filter.front()) || isBlank(filter.back())) {
    return "a topic filter that starts or ends with white space";
  }
  // The loop runs while start equals size, so a trailing "/" yields an empty last level and "/"
  // yields two empty levels.
  for (size_t start = 0; start <= filter.size();) {
    size_t end = filter.find('/', start);
    if (end == std::string::npos) end = filter.size();
    const std::string level = filter.substr(start, end - start);
    // For "a/#" the level "#" ends at the filter's end and passes; for "#/a" it ends at 1 of 3 and
    // is refused.
    if (level.find('#') != std::string::npos && (level != "#" || end != filter.size())) {
      return "a topic filter with \"#\" other than as its whole last level";
    }
    if (level.find('+') != std::string::npos && level != "+") {
      return "a topic filter with \"+\" other than as a whole level";
    }
    start = end + 1;
  }
  return nullptr;
}

bool parseAccessRules(const std::string& text, const std::string* account, AccessRules* rules,
                      std::string* why) {
  // Rules are collected locally and stored only on success, so *rules is unchanged when parsing
  // fails.
  AccessRules parsed;
  size_t number = 0;
  for (const std::string& line : textLines(text)) {
    ++number;
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    // Without a space, substr gives the whole line as the word, which is refused together with a
    // word that is not an access word.
    if (!isAccessWord(word) || space == std::string::npos) {
      *why = lineReason(number, "is not \"read\", \"write\", \"readwrite\" or \"deny\" and a topic filter");
      return false;
    }
    // The filter is everything after the first space, so "read  a" yields " a", which
    // refusedFilter refuses.
    std::string filter = line.substr(space + 1);
    // Only rules that bind every client may name a client id; here they would
    // reach beyond this account.
    if (filter.find("%c") != std::string::npos) {
      *why = lineReason(number, "holds %c, which the broker takes only in rules for every client");
      return false;
    }
    if (filter.find("%u") != std::string::npos) {
      if (account == nullptr) {
        *why = lineReason(number, "holds %u, and anonymous clients have no name");
        return false;
      }
      // The broker refuses a name with a wildcard wherever %u stands.
      if (account->find_first_of("+#") != std::string::npos) {
        *why = lineReason(number, "holds %u, and the account's name holds \"+\" or \"#\"");
        return false;
      }
      // Substitution comes before refusedFilter, so the filter is judged with the name in place; a
      // long name can push it past the length limit.
      filter = replaceAll(filter, "%u", *account);
    }
    if (const char* refused = refusedFilter(filter)) {
      *why = lineReason(number, std::string("holds ") + refused);
      return false;
    }
    parsed.push_back({word, filter});
  }
  *rules = std::move(parsed);
  return true;
}

bool parseAccessFile(const std::string& text, const std::vector<std::string>* names,
                     AccessList* list, std::string* why) {
  AccessList parsed;
  // Lines before the first "user" line go to the anonymous rules.
  AccessRules* current = &parsed.anonymous;
  std::set<std::string> seen;
  size_t number = 0;
  for (const std::string& line : textLines(text)) {
    ++number;
    // Only a line starting with '#' is a comment.
    if (line.empty() || line[0] == '#') continue;
    // "user" alone or "user " has no name; it falls through and is refused as neither a user nor a
    // topic line.
    if (line.compare(0, 5, "user ") == 0 && line.size() > 5) {
      const std::string name = line.substr(5);
      // A line end inside would read back as another line.
      if (hasControlByte(name)) {
        *why = lineReason(number, "names an account with a control character");
        return false;
      }
      if (names != nullptr && std::find(names->begin(), names->end(), name) == names->end()) {
        *why = lineReason(number, "names an account that does not exist");
        return false;
      }
      if (!seen.insert(name).second) {
        *why = lineReason(number, "starts a second block for an account");
        return false;
      }
      parsed.accounts.push_back({name, {}});
      // The pointer is set again after every push_back, which may move the vector's elements.
      current = &parsed.accounts.back().second;
      continue;
    }
    if (line.compare(0, 6, "topic ") != 0) {
      *why = lineReason(number, "is not a \"user\", \"topic\" or comment line");
      return false;
    }
    // "topic FILTER" grants readwrite; with two words the first is the access,
    // as the broker reads them.
    const std::string rest = line.substr(6);
    const size_t space = rest.find(' ');
    AccessRule rule{"readwrite", rest};
    if (space != std::string::npos) {
      // A filter with a space can only be read with an access word: "topic read a b" gives read "a
      // b", while "topic a b" takes "a" as the access and is refused.
      rule = {rest.substr(0, space), rest.substr(space + 1)};
      if (!isAccessWord(rule.access)) {
        *why = lineReason(number, "has an access other than read, write, readwrite or deny");
        return false;
      }
    }
    if (const char* refused = refusedFilter(rule.filter)) {
      *why = lineReason(number, std::string("holds ") + refused);
      return false;
    }
    current->push_back(rule);
  }
  *list = std::move(parsed);
  return true;
}

AccessList accessForAccounts(const AccessList& stored, const std::vector<std::string>& names) {
  AccessList list;
  // The anonymous rules pass through unchanged.
  list.anonymous = stored.anonymous;
  for (const std::string& name : names) {
    auto found = std::find_if(stored.accounts.begin(), stored.accounts.end(),
                              [&](const auto& account) { return account.first == name; });
    // An account that is stored with an empty rule list keeps it, so no access stays no access;
    // only an account missing from `stored` gets fullAccess.
    list.accounts.push_back({name, found != stored.accounts.end() ? found->second : fullAccess()});
  }
  return list;
}

std::string accessFileText(const AccessList& list) {
  std::string text =
      "# Topic permissions of the MQTT broker, written whole by mqttbroker_qev.\n"
      "# Rules before the first \"user\" line are those of anonymous clients.\n";
  // Every rule is written with its access word, so a filter with a space reads back as the same
  // rule.
  for (const AccessRule& rule : list.anonymous) text += "topic " + ruleText(rule) + "\n";
  for (const auto& [name, rules] : list.accounts) {
    // The blank line before each block is skipped when the file is read back.
    text += "\nuser " + name + "\n";
    for (const AccessRule& rule : rules) text += "topic " + ruleText(rule) + "\n";
  }
  return text;
}

std::string accessXml(const AccessList& list) {
  auto rulesXml = [](const AccessRules& rules) {
    std::string xml;
    for (const AccessRule& rule : rules) appendXmlTextElement(&xml, "rule", escapeXmlText(ruleText(rule)));
    return xml;
  };
  std::string xml = xmlTextElement("anonymous", rulesXml(list.anonymous));
  for (const auto& [name, rules] : list.accounts) {
    // Names come from the user file unchecked, so they get xmlSafeText; filters already passed
    // refusedFilter.
    xml += xmlTextElement("account", xmlTextElement("username", xmlSafeText(name)) + rulesXml(rules));
  }
  return xml;
}

std::vector<std::string> accountNamesOf(const std::string& usersText) {
  std::vector<std::string> names;
  for (const std::string& line : splitLines(usersText)) {
    // A line without ":" is a name as a whole; CRs are not stripped, so a name ending in one has a
    // control byte and is left out.
    std::string name = line.substr(0, line.find(':'));
    if (!name.empty() && !hasControlByte(name) &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}
