// The daemon's lines merged into a configuration file it did not write whole
// (see config_merge.h).
#include "broker/config_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "broker/bridge.h"
#include "broker/setting_table.h"
#include "broker/tls_listener.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"

namespace {

const char* const kAlwaysOwned[] = {"log_type", "persistence_location", "autosave_interval"};

// The key of a line of a kind the daemon writes (see daemonOwnedLines), or
// empty for a line that is not the daemon's.
std::string ownedKey(const std::string& line, const std::vector<DaemonLine>& owned) {
  const char* header = headerLineKey(line);
  if (header != nullptr) return *header != '\0' ? header : std::string();
  const std::string word(firstWord(line));
  for (const DaemonLine& daemonLine : owned) {
    if (daemonLine.key == word) return word;
  }
  // These are the daemon's even when the settings write none (a broker debug
  // level without a log_type, persistence off): the line goes.
  for (const char* always : kAlwaysOwned) {
    if (word == always) return word;
  }
  return {};
}

// The setting's line governs the directives after it (SettingRow::fileFirst).
bool governsFollowing(const std::string& key) {
  const SettingRow* row = findSettingRow(key);
  return row != nullptr && row->fileFirst;
}

// The daemon's line in place of `old`: a setting whose line takes one more
// word keeps what follows its value (a listener's bind address), any line
// keeps a CR before its end.
std::string replacementLine(const std::string& old, const DaemonLine& daemonLine) {
  const SettingRow* row = findSettingRow(daemonLine.key);
  if (row != nullptr && row->lineArgument) {
    size_t i = daemonLine.key.size();
    while (i < old.size() && (old[i] == ' ' || old[i] == '\t')) ++i;
    while (i < old.size() && !isSpaceByte(old[i])) ++i;
    return daemonLine.text + old.substr(i);
  }
  return !old.empty() && old.back() == '\r' ? daemonLine.text + "\r" : daemonLine.text;
}

// A line of the merged file.
struct OutLine {
  std::string text;
  bool unterminated;
  std::string key = {};  // the daemon's line it is; empty for the operator's
};

// The old file's lines as the merge keeps them, and where the daemon's are.
struct MergedLines {
  std::vector<OutLine> out;
  std::set<std::string> seen;  // the keys of the daemon's lines present
  size_t partEnd = std::string::npos;  // where a second listener block starts
  size_t firstDirective = std::string::npos;
  size_t lastDirective = std::string::npos;
  size_t lastHeader = std::string::npos;
  bool foreignLocation = false;  // a persistence_location after the daemon's part
};

// The daemon's lines the old file lacked, by where they go.
struct MissingLines {
  std::vector<OutLine> headerLines;
  std::vector<OutLine> directives;
  std::vector<OutLine> perListener;     // before the first directive present
  std::vector<const DaemonLine*> behind;  // after their `after` line, placed last
};

// Step 1: walk the old lines; the daemon's (in its part of the file, before a
// second listener block) are replaced, repeats dropped, all others kept.
MergedLines mergeOldLines(const std::string& oldText, const std::vector<DaemonLine>& owned) {
  MergedLines merged;
  bool unterminated;
  const std::vector<std::string> lines = splitLines(oldText, &unterminated);
  int listeners = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const bool last = n + 1 == lines.size() && unterminated;
    const std::string word(firstWord(line));
    if (word == "listener" && ++listeners == 2) merged.partEnd = merged.out.size();
    if (merged.partEnd != std::string::npos && word == "persistence_location") {
      merged.foreignLocation = true;
    }
    const std::string key = merged.partEnd == std::string::npos ? ownedKey(line, owned) : "";
    if (key.empty() || (merged.seen.count(key) != 0 && key == "log_type")) {
      merged.out.push_back({line, last});
      continue;
    }
    if (!merged.seen.insert(key).second) continue;  // a repeat would override the daemon's value
    for (const DaemonLine& daemonLine : owned) {
      if (daemonLine.key != key) continue;
      if (isHeaderKey(key)) {
        merged.lastHeader = merged.out.size();
      } else {
        if (merged.firstDirective == std::string::npos) merged.firstDirective = merged.out.size();
        merged.lastDirective = merged.out.size();
      }
      merged.out.push_back({replacementLine(line, daemonLine), false, key});
    }
  }
  return merged;
}

// Step 2: the daemon's lines the old file lacked.
MissingLines missingLines(const MergedLines& merged, const std::vector<DaemonLine>& owned) {
  MissingLines missing;
  for (const DaemonLine& daemonLine : owned) {
    if (merged.seen.count(daemonLine.key) != 0) continue;
    // The broker refuses a second location, even one the operator gave.
    if (daemonLine.key == "persistence_location" && merged.foreignLocation) continue;
    if (isHeaderKey(daemonLine.key)) {
      missing.headerLines.push_back({daemonLine.text, false, daemonLine.key});
    } else if (!daemonLine.after.empty()) {
      missing.behind.push_back(&daemonLine);
    } else if (governsFollowing(daemonLine.key) && merged.firstDirective != std::string::npos) {
      // it must precede what it governs
      missing.perListener.push_back({daemonLine.text, false, daemonLine.key});
    } else {
      missing.directives.push_back({daemonLine.text, false, daemonLine.key});
    }
  }
  return missing;
}

// Step 3: the missing directives and header lines in their places. Later
// positions first, so the earlier ones stay valid.
void insertMissing(const MissingLines& missing, MergedLines* merged) {
  std::vector<OutLine>& out = merged->out;
  const size_t at = merged->lastDirective != std::string::npos ? merged->lastDirective + 1
                    : merged->partEnd != std::string::npos     ? merged->partEnd
                                                               : out.size();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), missing.directives.begin(),
             missing.directives.end());
  if (!missing.perListener.empty()) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(merged->firstDirective),
               missing.perListener.begin(), missing.perListener.end());
  }
  // Header lines come after the last one present (a header is only ever
  // above the directives), else at the top.
  const size_t lastHeader = merged->lastHeader;
  const bool headerAbove = lastHeader != std::string::npos && lastHeader < at &&
                           (merged->firstDirective == std::string::npos ||
                            lastHeader < merged->firstDirective);
  const size_t headerAt = headerAbove ? lastHeader + 1 : 0;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(headerAt), missing.headerLines.begin(),
             missing.headerLines.end());
}

// Step 4: the lines that belong behind another daemon line. It is in place by
// now (each `after` names a line written before it); when it was left out,
// they go behind the one that line would follow (the chain ends at a line
// always written).
void insertBehind(const std::vector<const DaemonLine*>& behind,
                  const std::vector<DaemonLine>& owned, std::vector<OutLine>* out) {
  for (const DaemonLine* daemonLine : behind) {
    std::string after = daemonLine->after;
    auto anchor = out->end();
    while (!after.empty()) {
      anchor = std::find_if(out->begin(), out->end(),
                            [&](const OutLine& line) { return line.key == after; });
      if (anchor != out->end()) break;
      auto previous = std::find_if(owned.begin(), owned.end(),
                                   [&](const DaemonLine& line) { return line.key == after; });
      after = previous == owned.end() ? std::string() : previous->after;
    }
    if (anchor != out->end()) ++anchor;
    out->insert(anchor, {daemonLine->text, false, daemonLine->key});
  }
}

// Step 5: the text, each line with its end but an unterminated last one.
std::string joinLines(const std::vector<OutLine>& out) {
  std::string text;
  for (size_t n = 0; n < out.size(); ++n) {
    text += out[n].text;
    if (!(out[n].unterminated && n + 1 == out.size())) text += '\n';
  }
  return text;
}

// mergeConfigText for a text without the bridge's block; not empty.
std::string mergeDaemonLines(const std::string& oldText, const BrokerSettings& settings,
                             const std::string& usersPath, const ConfigFileHeader& header) {
  const std::vector<DaemonLine> owned = daemonOwnedLines(settings, usersPath, header);
  MergedLines merged = mergeOldLines(oldText, owned);
  const MissingLines missing = missingLines(merged, owned);
  insertMissing(missing, &merged);
  insertBehind(missing.behind, owned, &merged.out);
  return joinLines(merged.out);
}

}  // namespace

std::string mergeConfigText(const std::string& oldText, const BrokerSettings& settings,
                            const std::string& usersPath, const ConfigFileHeader& header) {
  // The bridge's block is the daemon's as a whole: taken out and written afresh
  // at the end, where its directives cannot capture the operator's lines.
  // So is the TLS listener's: its listener line would end the daemon's part.
  const std::string rest = withoutTlsBlock(withoutBridgeBlock(oldText));
  if (rest.empty()) return configFileText(settings, usersPath, header);
  std::string text = mergeDaemonLines(rest, settings, usersPath, header);
  const std::string block =
      tlsConfigText(settings.tls, header.tlsPaths, header.tlsReady) +
      bridgeConfigText(settings.bridge, header.serialNumber, header.bridgeCaPath);
  if (!block.empty() && text.back() != '\n') text += '\n';
  return text + block;
}

bool saveConfigFile(const std::string& path, const BrokerSettings& settings,
                    const std::string& usersPath, const ConfigFileHeader& header) {
  // The broker reads this file whenever it starts, possibly while we write it:
  // replace it whole so it never sees a truncated file.
  std::string oldText;
  int readError = readFileText(path, &oldText);
  if (readError != 0 && readError != ENOENT) {
    // Writing without the old text would drop the operator's own lines.
    DIAG_LOG(kLogFailure, "%s/%s: Can't write config file: %s", kLogSource, "saveConfig",
             path.c_str());
    DIAG_LOG(kLogFailure, "%s/%s: Can't read it: %s; left as it is", kLogSource, "saveConfig",
             std::strerror(readError));
    return false;
  }
  std::string error;
  const std::string text = mergeConfigText(oldText, settings, usersPath, header);
  if (!replaceFile(path, text, configFileMode(text), &error)) {
    DIAG_LOG(kLogFailure, "%s/%s: Can't write config file: %s", kLogSource, "saveConfig",
             path.c_str());
    DIAG_LOG(kLogFailure, "%s/%s: %s", kLogSource, "saveConfig", error.c_str());
    return false;
  }
  DIAG_LOG(kLogTrace, "%s/%s: Write config file: %s", kLogSource, "saveConfig", path.c_str());
  return true;
}
