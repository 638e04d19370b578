// Test fixture base for code that works with the default relative paths: each
// test runs in a fresh temporary working directory at debug level 1 with the
// log lines collected in log_; the debug level and serial number found before
// are put back afterwards, so a test may change them freely.
#ifndef QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_
#define QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/globals.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "util/log.h"

class WorkingDirectoryTest : public ::testing::Test {
 protected:
  WorkingDirectoryTest()
      : chdir_(dir_.path()), savedLevel_(debugLevel.load()), savedSerial_(serialNumber) {
    debugLevel = 1;
    setLogObserver([this](const std::string& line) { log_.push_back(line); });
  }
  ~WorkingDirectoryTest() override {
    setLogObserver(nullptr);
    debugLevel = savedLevel_;
    serialNumber = savedSerial_;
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
  std::string savedSerial_;
};

#endif  // QEV_TESTING_WORKING_DIRECTORY_FIXTURE_H_
