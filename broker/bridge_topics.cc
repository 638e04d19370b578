// The bridge's topic rules: the grammar of one rule a line and its words as
// the broker's configuration file takes them (see bridge.h).
#include "broker/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/process_info.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

constexpr size_t kMaxTopicBytes = 1024;

// What a topic word may hold in the configuration file: the broker splits the
// line at spaces, and "" stands for an empty prefix.
std::string checkTopicWord(const std::string& word, const char* what) {
  if (word.size() > kMaxTopicBytes) {
    return std::string(what) + " is longer than " + std::to_string(kMaxTopicBytes) + " bytes";
  }
  if (word.find(' ') != std::string::npos || hasControlByte(word)) {
    return std::string(what) + " must not hold spaces or control characters";
  }
  if (word.find('"') != std::string::npos) return std::string(what) + " must not hold a quote";
  return brokerTextError(word, what);
}

std::string checkPattern(const std::string& pattern) {
  if (pattern.empty()) return "the topic pattern is empty";
  std::string error = checkTopicWord(pattern, "the topic pattern");
  if (!error.empty()) return error;
  size_t start = 0;
  while (true) {
    size_t end = pattern.find('/', start);
    std::string level = pattern.substr(start, end == std::string::npos ? end : end - start);
    if (level.find('#') != std::string::npos && (level != "#" || end != std::string::npos)) {
      return "'#' must stand alone as the last level of the topic pattern";
    }
    if (level.find('+') != std::string::npos && level != "+") {
      return "'+' must stand alone as a level of the topic pattern";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::string checkPrefix(const std::string& prefix, const char* what) {
  std::string error = checkTopicWord(prefix, what);
  if (!error.empty()) return error;
  if (prefix.find_first_of("+#") != std::string::npos) {
    return std::string(what) + " must not hold the wildcards '+' or '#'";
  }
  return "";
}

std::string prefixWord(const std::string& prefix) { return prefix.empty() ? "\"\"" : prefix; }
std::string wordPrefix(const std::string& word) { return word == "\"\"" ? "" : word; }

bool parseQos(const std::string& word, int32_t* qos) {
  if (word != "0" && word != "1" && word != "2") return false;
  *qos = word[0] - '0';
  return true;
}

}  // namespace

std::string parseBridgeTopics(const std::string& text, std::vector<BridgeTopic>* topics) {
  std::vector<BridgeTopic> rules;
  size_t number = 0;
  for (std::string line : splitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    const std::string where = "topic rule " + std::to_string(number) + ": ";
    if (hasControlByte(line)) return where + "control characters are not allowed";
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    if (words.size() < 3 || words.size() > 5) {
      return where + "write <pattern> <out|in|both> <QoS 0-2> [<local prefix> [<remote prefix>]]";
    }
    BridgeTopic rule;
    rule.pattern = words[0];
    std::string error = checkPattern(rule.pattern);
    if (!error.empty()) return where + error;
    rule.direction = words[1];
    if (rule.direction != "out" && rule.direction != "in" && rule.direction != "both") {
      return where + "the direction must be out, in or both";
    }
    if (!parseQos(words[2], &rule.qos)) return where + "the QoS must be 0, 1 or 2";
    if (words.size() > 3) rule.localPrefix = wordPrefix(words[3]);
    if (words.size() > 4) rule.remotePrefix = wordPrefix(words[4]);
    error = checkPrefix(rule.localPrefix, "the local prefix");
    if (error.empty()) error = checkPrefix(rule.remotePrefix, "the remote prefix");
    if (!error.empty()) return where + error;
    rules.push_back(rule);
    if (rules.size() > kMaxBridgeTopics) {
      return "at most " + std::to_string(kMaxBridgeTopics) + " topic rules";
    }
  }
  *topics = rules;
  return "";
}

std::string bridgeTopicText(const BridgeTopic& topic) {
  std::string text = topic.pattern + " " + topic.direction + " " + std::to_string(topic.qos);
  if (!topic.localPrefix.empty() || !topic.remotePrefix.empty()) {
    text += " " + prefixWord(topic.localPrefix) + " " + prefixWord(topic.remotePrefix);
  }
  return text;
}

