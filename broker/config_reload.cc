// The reload verdict of a configuration change (see config_reload.h).
#include "broker/config_reload.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/bridge.h"
#include "broker/config_file.h"
#include "broker/setting_table.h"
#include "broker/tls_listener.h"
#include "util/text.h"

namespace {

// Every directive outside the table and the log type counts as one the
// broker takes only at a start, which is right for both blocks.
static_assert(!kBridgeBlockReloads && !kTlsBlockReloads,
              "the blocks' lines are treated as lines a reload ignores");

size_t firstNonBlank(const std::string& line) {
  size_t first = 0;
  while (first < line.size() && isSpaceByte(line[first])) ++first;
  return first;
}

// The lines the broker acts on, without trailing white space.
std::vector<std::string> directiveLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string line : splitLines(text)) {
    while (!line.empty() && isSpaceByte(line.back())) line.pop_back();
    const size_t first = firstNonBlank(line);
    if (first == line.size() || line[first] == '#') continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

// The directive lines that differ between the two texts, in no order of the
// files: a line moved elsewhere is none.
std::vector<std::string> changedLines(const std::string& before, const std::string& after) {
  std::vector<std::string> old = directiveLines(before);
  std::vector<std::string> now = directiveLines(after);
  std::sort(old.begin(), old.end());
  std::sort(now.begin(), now.end());
  std::vector<std::string> changed;
  std::set_symmetric_difference(old.begin(), old.end(), now.begin(), now.end(),
                                std::back_inserter(changed));
  return changed;
}

std::string directiveOf(const std::string& line) {
  return std::string(firstWord(std::string_view(line).substr(firstNonBlank(line))));
}

}  // namespace

bool directiveReloads(const std::string& directive) {
  if (directive == "log_type") return kLogTypeReloads;
  // Written only while persistence is on, in step with it.
  const std::string owner = directive == "persistence_location" || directive == "autosave_interval"
                                ? "persistence"
                                : directive;
  const SettingRow* row = findSettingRow(owner);
  return row != nullptr && row->reload;
}

bool reloadBreaks(const std::string& running, const std::string& now) {
  for (const std::string& line : changedLines(running, now)) {
    const SettingRow* row = findSettingRow(directiveOf(line));
    if (row != nullptr && !row->reload && !row->restart) return true;
  }
  return false;
}

ReloadVerdict reloadVerdict(const std::string& started, const std::string& now, std::string* why) {
  if (directiveLines(started) == directiveLines(now)) return ReloadVerdict::kSame;
  const std::vector<std::string> changed = changedLines(started, now);
  if (changed.empty()) {
    if (why != nullptr) *why = "(the order of the lines)";
    return ReloadVerdict::kRestart;
  }
  bool reloaded = false;
  const std::string* quiet = nullptr;
  for (const std::string& line : changed) {
    const std::string directive = directiveOf(line);
    const SettingRow* row = findSettingRow(directive);
    if (directiveReloads(directive)) {
      reloaded = true;
    } else if (row != nullptr && !row->restart) {
      if (quiet == nullptr) quiet = &line;
    } else {
      if (why != nullptr) *why = line;
      return ReloadVerdict::kRestart;
    }
  }
  if (quiet == nullptr) return ReloadVerdict::kReload;
  if (why != nullptr) *why = *quiet;
  // A quiet change blocks the reload; what the reload would have brought then
  // waits for a restart, which the operator must be told about.
  return reloaded ? ReloadVerdict::kRestart : ReloadVerdict::kRestartQuietly;
}
