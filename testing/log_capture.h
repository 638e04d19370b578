// Collects the log lines a test makes the code emit: sets the debug level and
// a log observer for its lifetime, then puts back the level found before. Safe
// for lines logged from other threads, such as the broker runner's.
#ifndef QEV_TESTING_LOG_CAPTURE_H_
#define QEV_TESTING_LOG_CAPTURE_H_

#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "util/log.h"

class LogCapture {
 public:
  explicit LogCapture(int level) : previousLevel_(debugLevel.load()) {
    debugLevel = level;
    setLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    setLogObserver(nullptr);
    debugLevel = previousLevel_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const { return find(text) >= 0; }
  // True when a whole line matches the ECMAScript pattern.
  bool matches(const std::string& pattern) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::regex re(pattern);
    for (const std::string& line : lines_) {
      if (std::regex_match(line, re)) return true;
    }
    return false;
  }
  // Index of the first line holding the text, or -1.
  int find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  int32_t previousLevel_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

#endif  // QEV_TESTING_LOG_CAPTURE_H_
