// Redaction of the trace lines (see trace_redaction.h).
#include "web/trace_redaction.h"

#include <set>
#include <vector>

#include "broker/accounts.h"
#include "broker/block_setting_table.h"
#include "util/log.h"
#include "web/dispatcher.h"
#include "web/upload_body.h"

namespace {

// Replaces a value that is hidden whole. Values hidden after the colon go through
// redactAccountValue instead.
const char kHidden[] = "******";

// Their answers never quote the value.
bool isAccountKey(const std::string& key) {
  const BlockSettingRow* row = findBlockSettingRow(key);
  return key == "addUser" || key == "passUser" || (row != nullptr && row->secret);
}

bool isDispatcherKey(const std::string& key) {
  // Never destroyed: the web thread may still run while the process exits.
  static const std::set<std::string>* const keys = [] {
    const std::vector<std::string> list = dispatcherKeys();
    return new std::set<std::string>(list.begin(), list.end());
  }();
  return keys->count(key) != 0;
}

// An unknown key whose name says it carries a secret, like a misspelt secret
// setting ("..._passwrd", "..._PWD").
bool looksLikeSecretKey(const std::string& key) {
  std::string lower;
  // Only ASCII letters are lowered, so the result does not depend on the locale.
  for (char c : key) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // The check matches substrings, so "bridge_remote_passwrd" matches "pass", and
  // "BRIDGE_REMOTE_PWD" matches "pwd" once lowered.
  for (const char* word : {"pass", "pwd", "secret", "token", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

enum class Hiding { kNone, kAfterColon, kWhole };

// The order decides the outcome. Known dispatcher keys show as they are even with a ":"
// (bridge_address "a:b"). Unknown keys named like secrets are hidden whole. Other unknown values
// lose what follows ":" ("adduser" "eve:S3cret" becomes "eve:******").
Hiding hidingOf(const std::string& key, const std::string& value) {
  if (isSecretKey(key)) return Hiding::kWhole;
  if (isAccountKey(key)) return Hiding::kAfterColon;
  if (isDispatcherKey(key)) return Hiding::kNone;
  if (looksLikeSecretKey(key)) return Hiding::kWhole;
  return value.find(':') != std::string::npos ? Hiding::kAfterColon : Hiding::kNone;
}

std::string hiddenValue(const std::string& key, const std::string& value) {
  switch (hidingOf(key, value)) {
    case Hiding::kWhole:
      return kHidden;
    case Hiding::kAfterColon:
      return redactAccountValue(value);
    case Hiding::kNone:
      break;
  }
  return value;
}

}  // namespace

std::string loggableValue(const std::string& key, const std::string& value) {
  return escapeForLog(hiddenValue(key, value));
}

std::string loggableAnswer(const std::string& key, const std::string& value,
                           const std::string& answer) {
  // An empty value is skipped because find("") would match at position 0 and insert the mask
  // before the answer.
  if (isAccountKey(key) || hidingOf(key, value) == Hiding::kNone || value.empty()) {
    return escapeForLog(answer);
  }
  std::string hidden = answer;
  // Only the first occurrence of the value in the answer is masked.
  const size_t at = hidden.find(value);
  if (at != std::string::npos) hidden.replace(at, value.size(), hiddenValue(key, value));
  return escapeForLog(hidden);
}

std::string loggableUri(const std::string& uri) {
  size_t queryStart = uri.find('?');
  if (queryStart == std::string::npos) return escapeForLog(uri);
  // A fragment ends the query and is copied back unchanged.
  size_t queryEnd = uri.find('#', queryStart);
  if (queryEnd == std::string::npos) queryEnd = uri.size();

  std::string result = uri.substr(0, queryStart + 1);
  size_t pos = queryStart + 1;
  while (true) {
    size_t end = uri.find('&', pos);
    // An "&" after "#" belongs to the fragment, so the pair stops at the fragment.
    if (end == std::string::npos || end > queryEnd) end = queryEnd;
    std::string pair = uri.substr(pos, end - pos);
    size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      // Key and value are decoded before classifying, so "bridge%5Fremote%5Fpassword" is
      // recognised. The key is written back in its encoded form, and the hidden value in its
      // decoded form ("dave%3AS3cret" becomes "dave:******").
      const std::string key = percentDecode(pair.substr(0, equals));
      const std::string value = percentDecode(pair.substr(equals + 1));
      if (hidingOf(key, value) != Hiding::kNone) {
        pair = pair.substr(0, equals + 1) + hiddenValue(key, value);
      }
    }
    result += pair;
    if (end == queryEnd) break;
    result += '&';
    pos = end + 1;
  }
  // Escaping happens once, on the assembled URI, so masks and separators are escaped together.
  return escapeForLog(result + uri.substr(queryEnd));
}
