// The broker as the running daemon supervises it: nothing of the daemon leaks
// into it, it never outlives the daemon (not even one killed with SIGKILL), and
// a broker that cannot start costs next to no CPU.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/held_port.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::HeldPort;
using testing_support::processAlive;
using testing_support::readFile;
using testing_support::TestDaemon;
using testing_support::waitForPort;
using testing_support::waitUntil;

// Fields of /proc/<pid>/stat after the command name, from the state on.
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// utime + stime + cutime + cstime of a process, in seconds.
double cpuWithChildren(pid_t pid) {
  std::vector<std::string> f = statFields(pid);
  if (f.size() < 15) return -1;
  double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The socket inodes a process holds open ("socket:[123]").
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& [fd, target] : testing_support::descriptorsOf(pid)) {
    if (target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

int countOccurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class DaemonBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  }

  int port_ = testing_support::freePort();
  TestDaemon daemon_{"ACCC8E00C0DE", testing_support::localBrokerConfig(port_)};
};

TEST_F(DaemonBrokerTest, BrokerNeverOutlivesTheDaemon) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess& daemon = daemon_.start();
    pid_t broker = daemon_.waitForBroker(port_, 30s);
    ASSERT_GT(broker, 0) << daemon.output();
    EXPECT_TRUE(testing_support::mqttConnects(port_, "probe", "probe pw"));

    // The FastCGI socket and anything else of the daemon's stays out of the broker.
    std::set<std::string> daemonSockets = socketsOf(daemon.pid());
    for (const std::string& socket : socketsOf(broker)) {
      EXPECT_EQ(daemonSockets.count(socket), 0u) << socket << " leaked into the broker";
    }

    int status = daemon_.stop(sig);
    ASSERT_NE(status, -1) << "daemon still running";
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(waitUntil([&] { return !processAlive(broker); }, 10s)) << "broker left running";
    EXPECT_TRUE(waitForPort(port_, 10s, false)) << "port still taken";
  }
}

TEST_F(DaemonBrokerTest, BrokerThatCannotStartCostsAlmostNothing) {
  HeldPort holder(port_);
  ASSERT_TRUE(holder.held());

  ChildProcess& daemon = daemon_.start();
  // From the first failed start on, watch five seconds.
  ASSERT_TRUE(waitUntil([&] { return daemon.output().find("Mosquitto ended") != std::string::npos; },
                        30s))
      << daemon.output();
  double cpuBefore = cpuWithChildren(daemon.pid());
  ASSERT_GE(cpuBefore, 0);
  std::this_thread::sleep_for(5s);
  double cpuUsed = cpuWithChildren(daemon.pid()) - cpuBefore;
  int failures = countOccurrences(daemon.output(), "Mosquitto ended");

  int status = daemon_.stop();
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The first ended run plus at most five more starts in the five seconds.
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 6) << daemon.output();
  EXPECT_LT(cpuUsed, 1.0) << "seconds of CPU";
}

}  // namespace
