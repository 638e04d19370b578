// Test fixture base for code that works with the default relative paths: each
// test runs in a fresh temporary working directory at debug level 1 with the
// log lines collected in log_; the debug level found before is put back
// afterwards, so a test may change it freely.
#ifndef QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_
#define QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "util/log.h"

class WorkingDirectoryTest : public ::testing::Test {
 protected:
  WorkingDirectoryTest()
      : chdir_(dir_.path()), savedLevel_(debugLevel.load()) {
    debugLevel = 1;
    setLogObserver([this](const std::string& line) { log_.push_back(line); });
  }
  ~WorkingDirectoryTest() override {
    setLogObserver(nullptr);
    debugLevel = savedLevel_;
  }

  // True when exactly this line was logged.
  bool logged(const std::string& line) const {
    for (const auto& entry : log_) {
      if (entry == line) return true;
    }
    return false;
  }

  testing_support::TempDir dir_;
  testing_support::ScopedChdir chdir_;
  std::vector<std::string> log_;

 private:
  int32_t savedLevel_;
};

#endif  // QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_
