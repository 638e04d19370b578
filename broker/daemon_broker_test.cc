// The broker as the running daemon supervises it: nothing of the daemon leaks
// into it, it never outlives the daemon (not even one killed with SIGKILL), and
// a broker that cannot start costs next to no CPU.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::findProcesses;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitForPort;
using testing_support::waitUntil;
using testing_support::writeFile;

// Alive and not a zombie waiting for a parent that no longer reaps.
bool processAlive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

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
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[256];
      ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:", 0) == 0) sockets.insert(link);
    }
    closedir(dir);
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
    port_ = testing_support::freePort();
    writeFile(dir_.file("parameters"), "Properties.System.SerialNumber=ACCC8E00C0DE\n");
    writeFile(dir_.file("localdata/mosquitto.conf"),
              "# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 1\nlistener " + std::to_string(port_) +
                  " 127.0.0.1\nallow_anonymous false\npassword_file localdata/users.txt\n"
                  "log_type error\n");
    int status = testing_support::runCommand(
        {"mosquitto_passwd", "-c", "-b", dir_.file("localdata/users.txt"), "probe", "probe pw"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::unique_ptr<ChildProcess> startDaemon() {
    ChildProcess::Options o;
    o.workingDirectory = dir_.path();
    o.logPath = dir_.file("output.txt");
    o.env["PARAMETER_STORE"] = dir_.file("parameters");
    o.env["FCGI_SOCKET_NAME"] = dir_.file("fcgi.sock");
    const char* path = std::getenv("PATH");
    o.env["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin";
    return std::make_unique<ChildProcess>(testing_support::daemonCommand(), o);
  }

  // The broker process started by the daemon, once it accepts connections.
  pid_t waitForBroker(ChildProcess& daemon) {
    pid_t broker = -1;
    bool up = waitUntil(
        [&] {
          std::vector<pid_t> found = findProcesses("mosquitto", daemon.pid());
          if (found.size() == 1) broker = found[0];
          return broker > 0 && testing_support::portAccepts(port_);
        },
        30s);
    return up ? broker : -1;
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(DaemonBrokerTest, BrokerNeverOutlivesTheDaemon) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto daemon = startDaemon();
    pid_t broker = waitForBroker(*daemon);
    ASSERT_GT(broker, 0) << daemon->output();
    EXPECT_TRUE(testing_support::mqttConnects(port_, "probe", "probe pw"));

    // The FastCGI socket and anything else of the daemon's stays out of the broker.
    std::set<std::string> daemonSockets = socketsOf(daemon->pid());
    for (const std::string& socket : socketsOf(broker)) {
      EXPECT_EQ(daemonSockets.count(socket), 0u) << socket << " leaked into the broker";
    }

    daemon->signal(sig);
    int status = daemon->wait(30s);
    ASSERT_NE(status, -1) << "daemon still running";
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(waitUntil([&] { return !processAlive(broker); }, 10s)) << "broker left running";
    EXPECT_TRUE(waitForPort(port_, 10s, false)) << "port still taken";
  }
}

TEST_F(DaemonBrokerTest, BrokerThatCannotStartCostsAlmostNothing) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  auto daemon = startDaemon();
  // From the first failed start on, watch five seconds.
  ASSERT_TRUE(waitUntil([&] { return daemon->output().find("Mosquitto ended") != std::string::npos; },
                        30s))
      << daemon->output();
  double cpuBefore = cpuWithChildren(daemon->pid());
  ASSERT_GE(cpuBefore, 0);
  std::this_thread::sleep_for(5s);
  double cpuUsed = cpuWithChildren(daemon->pid()) - cpuBefore;
  int failures = countOccurrences(daemon->output(), "Mosquitto ended");

  daemon->signal(SIGTERM);
  int status = daemon->wait(30s);
  close(holder);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The first ended run plus at most five more starts in the five seconds.
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 6) << daemon->output();
  EXPECT_LT(cpuUsed, 1.0) << "seconds of CPU";
}

}  // namespace
