// Test fixture: a BrokerManager whose files live in a temporary directory and
// whose broker is the real mosquitto on a free loopback port, with one account
// made by the real mosquitto_passwd. Brings in LogCapture as well.
#ifndef QEV_TESTING_REAL_BROKER_FIXTURE_H_
#define QEV_TESTING_REAL_BROKER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "broker/broker_manager.h"
#include "testing/broker_manager_testing.h"
#include "testing/log_capture.h"
#include "testing/test_support.h"

class RealBrokerTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "qev_user";
  static constexpr const char* kPassword = "qev secret:1";

  void SetUp() override {
    if (geteuid() == 0) {
      // As root, mosquitto switches to its own user and cannot read a 0700 file.
      GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    }
    port_ = testing_support::freePort();
    BrokerManagerTesting::settings(manager_).listener = port_;
    testing_support::BrokerConfig config;
    config.listener = std::to_string(port_) + " 127.0.0.1";
    config.passwordFile = manager_.options().usersPath;
    config.logType = "information";
    testing_support::writeFile(manager_.options().configPath, testing_support::brokerConfig(config));
    int status = testing_support::runCommand(
        {"mosquitto_passwd", "-c", "-b", manager_.options().usersPath, kUser, kPassword});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mosquitto_passwd failed";
  }

  void TearDown() override { manager_.shutdown(); }

  // Stop (when running) and start again, then wait for the listener.
  void restartBroker() {
    manager_.stopBroker();
    ASSERT_TRUE(manager_.startBroker());
    ASSERT_TRUE(testing_support::waitForPort(port_, std::chrono::seconds(10)));
  }

  bool connects(const std::string& user, const std::string& password) {
    return testing_support::mqttConnects(port_, user, password);
  }

  testing_support::TempDir dir_;
  BrokerManager manager_{BrokerManagerTesting::filesIn(dir_)};
  int port_ = 0;
};

#endif  // QEV_TESTING_REAL_BROKER_FIXTURE_H_
