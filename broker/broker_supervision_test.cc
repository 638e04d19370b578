// The supervision the manager starts and stops, against the real mosquitto and
// a real MQTT client: start, serve, stop, restart after a kill, back-off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "broker/broker_runner.h"
#include "testing/broker_manager_testing.h"
#include "testing/held_port.h"
#include "testing/log_capture.h"
#include "testing/real_broker_fixture.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::portAccepts;
using testing_support::processExists;
using testing_support::waitForPort;
using testing_support::waitUntil;

double cpuSeconds(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using SupervisionTest = RealBrokerTest;

TEST_F(SupervisionTest, StartServeStopAndStartAgain) {
  LogCapture log(5);
  BrokerManagerTesting::restartRequired(manager_) = true;
  ASSERT_TRUE(manager_.startBroker());
  EXPECT_FALSE(manager_.restartRequired());
  ASSERT_TRUE(waitForPort(port_, 10s));
  EXPECT_TRUE(manager_.isBrokerRunning());
  EXPECT_TRUE(connects(kUser, kPassword));
  EXPECT_FALSE(connects(kUser, "wrong"));
  EXPECT_FALSE(connects("", ""));

  // Start-up trace in its order; the runner's own line comes from its thread.
  int32_t taskId = manager_.runner().runnerTaskId();
  EXPECT_TRUE(manager_.isBrokerRunning());
  EXPECT_LT(log.find("Config exist"), log.find("Users.txt permissions is"));
  EXPECT_LT(log.find("Users.txt permissions is"), log.find("Mosquitto Thread started."));
  EXPECT_TRUE(log.contains("Mosquitto thread PID:" + std::to_string(taskId)));
  EXPECT_TRUE(log.contains("Mosquitto is running 16, PID:" + std::to_string(taskId)));

  // A start while running: refused, flag kept, user file mode still enforced.
  chmod(manager_.options().usersPath.c_str(), 0600);
  BrokerManagerTesting::restartRequired(manager_) = true;
  EXPECT_FALSE(manager_.startBroker());
  EXPECT_TRUE(log.contains("Mosquitto Thread already running."));
  EXPECT_TRUE(manager_.restartRequired());
  EXPECT_EQ(testing_support::fileMode(manager_.options().usersPath), 0700);

  pid_t broker = manager_.runner().brokerPid();
  ASSERT_GT(broker, 0);
  ASSERT_TRUE(manager_.stopBroker());
  EXPECT_TRUE(log.contains("Thread stop success."));
  EXPECT_FALSE(processExists(broker));
  EXPECT_FALSE(portAccepts(port_));
  EXPECT_FALSE(manager_.isBrokerRunning());

  log.clear();
  EXPECT_FALSE(manager_.stopBroker());
  EXPECT_TRUE(log.contains("Terminate Mosquitto failed - thread not exist."));

  ASSERT_TRUE(manager_.startBroker());
  EXPECT_FALSE(manager_.restartRequired());
  ASSERT_TRUE(waitForPort(port_, 10s));
  EXPECT_TRUE(connects(kUser, kPassword));
  EXPECT_TRUE(manager_.stopBroker());
}

// A client that connects the moment mqtt_start has answered must find the
// broker listening; a broker that cannot start has ended by the answer.
TEST_F(SupervisionTest, StartAnswersOnceTheBrokerAcceptsOrHasEnded) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    manager_.stopBroker();
    ASSERT_TRUE(manager_.startBroker());
    EXPECT_TRUE(portAccepts(port_));
  }
  ASSERT_TRUE(manager_.stopBroker());

  testing_support::writeFile(manager_.options().configPath,
                             testing_support::readFile(manager_.options().configPath) + "no_such_directive 1\n");
  ASSERT_TRUE(manager_.startBroker());
  EXPECT_EQ(manager_.runner().status().lastExit, "exit status 3");
}

TEST_F(SupervisionTest, BrokerKilledFromOutsideIsBackAtOnce) {
  ASSERT_TRUE(manager_.startBroker());
  ASSERT_TRUE(waitForPort(port_, 10s));
  std::this_thread::sleep_for(BrokerRunner::kShortRun + 200ms);
  pid_t first = manager_.runner().brokerPid();
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        pid_t now = manager_.runner().brokerPid();
        return now > 0 && now != first && portAccepts(port_);
      },
      1s))
      << "broker not back within a second";
  EXPECT_TRUE(manager_.isBrokerRunning());
  EXPECT_TRUE(connects(kUser, kPassword));
}

TEST_F(SupervisionTest, BrokerThatCannotStartIsRetriedSparingly) {
  // Hold the broker's port so every run fails at once.
  testing_support::HeldPort holder(port_);
  ASSERT_TRUE(holder.held());

  double cpuBefore = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
  ASSERT_TRUE(manager_.startBroker());
  std::this_thread::sleep_for(5s);
  uint64_t starts = manager_.runner().startCount();
  // Between failed runs no broker is alive: that is not "running".
  EXPECT_TRUE(waitUntil([&] { return !manager_.isBrokerRunning(); }, 10s));
  EXPECT_EQ(manager_.runner().status().state, BrokerRunner::State::kWaiting);
  EXPECT_EQ(manager_.runner().status().lastExit, "exit status 1");
  ASSERT_TRUE(manager_.stopBroker());
  double cpuUsed = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;

  EXPECT_GE(starts, 2u);
  EXPECT_LE(starts, 6u);
  EXPECT_LT(cpuUsed, 1.0) << "seconds of CPU in 5 s of failing starts";
}

TEST_F(SupervisionTest, MissingConfigurationIsWrittenBeforeTheStart) {
  LogCapture log(1);
  ASSERT_EQ(unlink(manager_.options().configPath.c_str()), 0);
  BrokerManagerTesting::restartRequired(manager_) = true;
  ASSERT_TRUE(manager_.startBroker());
  EXPECT_TRUE(log.contains("No default config."));
  EXPECT_FALSE(manager_.restartRequired());
  // Written from the settings, which name our port and user file.
  ASSERT_TRUE(waitForPort(port_, 10s));
  EXPECT_TRUE(connects(kUser, kPassword));
}

// Only a stop that follows a save begins ahead of it: the broker then ends
// without a restart, and the stop that follows finishes the stop.
TEST_F(SupervisionTest, OnlyAStopAfterASaveBeginsAhead) {
  using Step = BrokerManager::Step;
  ASSERT_TRUE(manager_.startBroker());
  const pid_t broker = manager_.runner().brokerPid();
  ASSERT_GT(broker, 0);
  const Step others[][2] = {{Step::kOther, Step::kStopBroker},
                            {Step::kSaveConfig, Step::kOther},
                            {Step::kStopBroker, Step::kSaveConfig},
                            {Step::kSaveConfig, Step::kSaveConfig}};
  for (const auto& pair : others) manager_.beginAhead(pair[0], pair[1]);
  // A begun stop wakes the broker at once: a short wait would see it go.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(processExists(broker));
  EXPECT_TRUE(portAccepts(port_));

  manager_.beginAhead(Step::kSaveConfig, Step::kStopBroker);
  ASSERT_TRUE(manager_.saveConfig());
  EXPECT_TRUE(waitUntil([&] { return !processExists(broker); }, 10s));
  EXPECT_EQ(manager_.runner().startCount(), 1u) << "the begun stop restarted the broker";
  EXPECT_TRUE(manager_.runner().isRunning());
  EXPECT_TRUE(manager_.stopBroker());
  EXPECT_FALSE(manager_.runner().isRunning());
}

}  // namespace
