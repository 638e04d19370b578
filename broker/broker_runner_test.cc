// The runner's state machine with stand-in commands (sleep, sh) in place of the
// broker: stop, restart after a crash, back-off, logging. Then the supervision
// the manager starts and stops, against the real mosquitto and a real MQTT
// client.
#include "broker/broker_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/broker_manager_testing.h"
#include "testing/held_port.h"
#include "util/subprocess.h"
#include "testing/real_broker_fixture.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::portAccepts;
using testing_support::processExists;
using testing_support::waitForPort;
using testing_support::waitUntil;

TEST(BrokerRunnerTest, StartStopLifecycle) {
  LogCapture log(5);
  BrokerRunner runner;
  int error = -1;
  ASSERT_TRUE(runner.start({"sleep", "60"}, &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(runner.isRunning());
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  pid_t child = runner.brokerPid();

  // The logged id is the runner thread's own, neither ours nor the child's.
  int32_t taskId = runner.runnerTaskId();
  EXPECT_GT(taskId, 0);
  EXPECT_NE(taskId, static_cast<int32_t>(getpid()));
  EXPECT_NE(taskId, static_cast<int32_t>(child));
  EXPECT_TRUE(log.contains("Mosquitto thread PID:" + std::to_string(taskId)));

  error = -1;
  EXPECT_FALSE(runner.start({"sleep", "60"}, &error)) << "second runner started";
  EXPECT_EQ(error, 0);
  EXPECT_EQ(runner.brokerPid(), child);

  ASSERT_TRUE(runner.stop());
  EXPECT_FALSE(processExists(child)) << "child " << child << " survived stop()";
  EXPECT_FALSE(runner.isRunning());
  EXPECT_EQ(runner.brokerPid(), -1);
  EXPECT_EQ(runner.runnerTaskId(), -1);
  EXPECT_FALSE(runner.stop()) << "second stop succeeded";

  ASSERT_TRUE(runner.start({"sleep", "60"}, &error));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  EXPECT_NE(runner.brokerPid(), child);
  EXPECT_TRUE(runner.stop());
  EXPECT_EQ(runner.startCount(), 2u);
}

TEST(BrokerRunnerTest, RapidStartStopCyclesLeaveNoChild) {
  // Stops land before, during and after the spawn of the child.
  BrokerRunner runner;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
    ASSERT_TRUE(runner.stop());
    EXPECT_EQ(runner.brokerPid(), -1);
  }
  EXPECT_TRUE(testing_support::childrenOf(getpid()).empty());
}

TEST(BrokerRunnerTest, BegunStopEndsTheChildWithoutARestartAndStopFinishesIt) {
  BrokerRunner runner;
  runner.beginStop();  // no runner yet: nothing to begin, nothing left behind
  ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  pid_t child = runner.brokerPid();

  runner.beginStop();
  // The child ends and is reaped before stop() is called, and no other starts.
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() < 0; }, 5s));
  EXPECT_FALSE(processExists(child));
  std::this_thread::sleep_for(BrokerRunner::kRestartPauseMin + 100ms);
  EXPECT_EQ(runner.brokerPid(), -1);
  EXPECT_EQ(runner.startCount(), 1u);
  EXPECT_TRUE(runner.isRunning()) << "the runner counts as running until stop()";

  EXPECT_TRUE(runner.stop());
  EXPECT_FALSE(runner.isRunning());
  EXPECT_TRUE(testing_support::childrenOf(getpid()).empty());
  ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
  EXPECT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  EXPECT_TRUE(runner.stop());
}

TEST(BrokerRunnerTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  BrokerRunner runner;
  // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
  ASSERT_TRUE(runner.start({"sh", "-c", "trap '' TERM; exec sleep 60"}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  pid_t child = runner.brokerPid();
  // Let sh reach exec before the signal comes.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string cmd = testing_support::readFile("/proc/" + std::to_string(child) + "/cmdline");
        return cmd.compare(0, 5, "sleep") == 0;
      },
      5s));

  Clock::time_point before = Clock::now();
  ASSERT_TRUE(runner.stop());
  auto took = Clock::now() - before;
  EXPECT_FALSE(processExists(child));
  EXPECT_GE(took, BrokerRunner::kStopGrace - 500ms) << "SIGKILL came before the grace period";
  EXPECT_LT(took, BrokerRunner::kStopGrace + 20s);
}

// A broker writes its store when SIGTERM comes; a large one on slow flash
// takes seconds, and SIGKILL in the middle loses it. The stand-in, like
// mosquitto, notes the signal and then takes 6 s to write.
TEST(BrokerRunnerTest, StopLetsTheBrokerFinishWritingItsStore) {
  testing_support::TempDir dir;
  const std::string store = dir.file("store");
  BrokerRunner runner;
  ASSERT_TRUE(runner.start({"sh", "-c",
                            "trap 'stop=1' TERM; echo ready; "
                            "while [ -z \"$stop\" ]; do sleep 1 & wait $!; done; "
                            "sleep 6; echo written >" + store + "; exit 0"},
                           nullptr));
  ASSERT_TRUE(waitUntil([&] { return !runner.outputLines().empty(); }, 5s));
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(testing_support::readFile(store), "written\n");
  EXPECT_EQ(runner.status().lastExit, "exit status 0");
}

// Mosquitto loses a SIGTERM that comes while it starts; the stand-in loses
// its first one. The stop must still end it, not kill it after the grace.
TEST(BrokerRunnerTest, StopEndsABrokerThatLostTheFirstSigterm) {
  BrokerRunner runner;
  ASSERT_TRUE(runner.start({"sh", "-c",
                            "trap 'trap \"exit 0\" TERM' TERM; echo ready; "
                            "while :; do sleep 1 & wait $!; done"},
                           nullptr));
  ASSERT_TRUE(waitUntil([&] { return !runner.outputLines().empty(); }, 5s));
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(runner.status().lastExit, "exit status 0");
}

TEST(BrokerRunnerTest, LongRunKilledFromOutsideRestartsAtOnce) {
  BrokerRunner runner;
  ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  pid_t first = runner.brokerPid();
  std::this_thread::sleep_for(BrokerRunner::kShortRun + 200ms);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  // No pause after a long run: well before the shortest back-off would end.
  EXPECT_TRUE(waitUntil(
      [&] {
        pid_t now = runner.brokerPid();
        return now > 0 && now != first;
      },
      BrokerRunner::kRestartPauseMin - 50ms));
  EXPECT_EQ(runner.startCount(), 2u);
  EXPECT_TRUE(runner.isRunning());
  EXPECT_TRUE(runner.stop());
}

TEST(BrokerRunnerTest, FailingCommandBacksOffAndStopEndsThePause) {
  LogCapture log(1);
  BrokerRunner runner;
  Clock::time_point begin = Clock::now();
  ASSERT_TRUE(runner.start({"sh", "-c", "exit 3"}, nullptr));

  // Pauses 250 + 500 + 1000 + 2000 ms lie between the first and the fifth start.
  ASSERT_TRUE(waitUntil([&] { return runner.startCount() >= 5; }, 15s));
  EXPECT_GE(Clock::now() - begin, 3s) << "restarted without back-off";
  EXPECT_TRUE(log.contains("Mosquitto ended (exit status 3)"));
  EXPECT_TRUE(log.contains("next start in 250 ms"));
  EXPECT_TRUE(log.contains("next start in 2000 ms"));

  // Now a 4 s pause runs; stop must not sit it out.
  ASSERT_TRUE(waitUntil([&] { return log.contains("next start in 4000 ms"); }, 5s));
  Clock::time_point before = Clock::now();
  EXPECT_TRUE(runner.stop());
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(runner.startCount(), 5u);
}

TEST(BrokerRunnerTest, DestructionStopsTheChild) {
  pid_t child = -1;
  {
    BrokerRunner runner;
    ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
    ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
    child = runner.brokerPid();
  }
  EXPECT_FALSE(processExists(child));
}

TEST(BrokerRunnerTest, ProgramThatCannotRunIsRetriedWithBackOff) {
  LogCapture log(1);
  BrokerRunner runner;
  ASSERT_TRUE(runner.start({"/nonexistent/mosquitto"}, nullptr));
  auto attempts = [&] {
    int count = 0;
    for (const std::string& line : log.lines()) {
      if (line.rfind("Can't start /nonexistent/mosquitto (No such file or directory)", 0) == 0) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(waitUntil([&] { return attempts() >= 2; }, 5s));
  EXPECT_TRUE(log.contains("(No such file or directory); next start in 500 ms"));
  EXPECT_EQ(runner.startCount(), 0u);
  EXPECT_TRUE(runner.isRunning());
  EXPECT_TRUE(runner.stop());
}

TEST(BrokerRunnerTest, KeepsTheLastOutputLinesOfBothStreams) {
  BrokerRunner runner;
  // 250 numbered lines alternating between stdout and stderr, a CRLF line, an
  // overlong line and a last line without its line end.
  ASSERT_TRUE(runner.start(
      {"sh", "-c",
       "i=1; while [ $i -le 250 ]; do if [ $((i % 2)) = 0 ]; then echo line$i; "
       "else echo line$i >&2; fi; i=$((i+1)); done; printf 'crlf\r\n'; "
       "head -c 5000 /dev/zero | tr '\\0' x; echo; printf tail; exec sleep 60"},
      nullptr));
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> lines = runner.outputLines();
        return !lines.empty() && lines.back() == std::string(5000 - BrokerRunner::kOutputLineMax, 'x');
      },
      5s));
  // "tail" has no line end yet; it is kept once the run ends.
  ASSERT_TRUE(runner.stop());
  std::vector<std::string> lines = runner.outputLines();
  ASSERT_EQ(lines.size(), BrokerRunner::kOutputLines);
  EXPECT_EQ(lines[lines.size() - 5], "line250");
  EXPECT_EQ(lines[lines.size() - 4], "crlf");
  EXPECT_EQ(lines[lines.size() - 3], std::string(BrokerRunner::kOutputLineMax, 'x'));
  EXPECT_EQ(lines[lines.size() - 2], std::string(5000 - BrokerRunner::kOutputLineMax, 'x'));
  EXPECT_EQ(lines.back(), "tail");
  EXPECT_EQ(lines.front(), "line55");  // 250 + 5 lines kept as the last 200
}

// Voluntary context switches of each thread of this process.
std::map<std::string, long> contextSwitchesByThread() {
  std::map<std::string, long> switches;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return switches;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string status =
        testing_support::readFile(std::string("/proc/self/task/") + entry->d_name + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) {
      switches[entry->d_name] = std::stol(status.substr(at + 24));
    }
  }
  closedir(dir);
  return switches;
}

TEST(BrokerRunnerTest, QuietBrokerCostsNoWakeUps) {
  // Only the runner's threads count: a sanitizer keeps threads of its own.
  std::map<std::string, long> others = contextSwitchesByThread();
  BrokerRunner runner;
  ASSERT_TRUE(runner.start({"sh", "-c", "echo ready; exec sleep 60"}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.outputLines().size() == 1; }, 5s));
  std::map<std::string, long> before = contextSwitchesByThread();
  std::this_thread::sleep_for(1s);
  std::map<std::string, long> after = contextSwitchesByThread();
  // The runner waits in waitid, the reader in poll; a sanitizer's own new
  // thread (it starts one with the first thread) sleeps in between its rounds.
  std::set<long> waits = {SYS_waitid, SYS_ppoll};
#ifdef SYS_poll
  waits.insert(SYS_poll);
#endif
  int watched = 0;
  for (const auto& [thread, count] : before) {
    if (others.count(thread) != 0 || after.count(thread) == 0) continue;
    std::string call = testing_support::readFile("/proc/self/task/" + thread + "/syscall");
    if (call.empty() || waits.count(std::stol(call)) == 0) continue;
    ++watched;
    EXPECT_EQ(after[thread], count) << "thread " << thread << " woke while the broker was quiet";
  }
  EXPECT_TRUE(runner.stop());
  // Under a user-mode emulator /proc shows the host's system calls.
  if (watched == 0) GTEST_SKIP() << "the threads' system calls are not visible here";
  EXPECT_EQ(watched, 2) << "runner and reader not found";
}

TEST(BrokerRunnerTest, OutputHeldByALeftoverProcessDoesNotStopTheReaping) {
  BrokerRunner runner;
  // The background sleep keeps the output pipe open after its shell ended.
  ASSERT_TRUE(runner.start({"sh", "-c", "sleep 30 & echo $!; exit 3"}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.startCount() >= 2; }, 10s))
      << "the first run was never reaped";
  EXPECT_TRUE(runner.stop());
  for (const std::string& line : runner.outputLines()) kill(std::stoi(line), SIGKILL);
}

TEST(BrokerRunnerTest, ReloadReachesOnlyABrokerThatCatchesSighup) {
  BrokerRunner runner;
  EXPECT_FALSE(runner.reload()) << "nothing runs";
  // A stand-in that reports each SIGHUP on its output.
  ASSERT_TRUE(runner.start({"sh", "-c",
                            "trap 'echo reloaded' HUP; echo ready; "
                            "while :; do sleep 1 & wait $!; done"},
                           nullptr));
  ASSERT_TRUE(waitUntil([&] { return !runner.outputLines().empty(); }, 5s));
  pid_t child = runner.brokerPid();
  EXPECT_TRUE(runner.reload());
  EXPECT_TRUE(waitUntil([&] { return runner.outputLines().back() == "reloaded"; }, 5s));
  EXPECT_EQ(runner.brokerPid(), child);
  EXPECT_TRUE(runner.stop());

  // Without a handler SIGHUP would end it: not sent.
  ASSERT_TRUE(runner.start({"sleep", "60"}, nullptr));
  runner.awaitFirstAttempt();
  child = runner.brokerPid();
  EXPECT_FALSE(runner.reload());
  EXPECT_TRUE(processExists(child));
  EXPECT_EQ(runner.startCount(), 2u);
  EXPECT_TRUE(runner.stop());
}

TEST(BrokerRunnerTest, OnlyTheReloadedBrokersErrorLinesAnswerTheReload) {
  testing_support::TempDir dir;
  std::atomic<int> refusals{0};
  BrokerRunner::Observer observer;
  observer.reloadFailed = [&](const std::string&) { ++refusals; };
  observer.ended = [](const BrokerRunner::RunEnd&) { return true; };  // the next start at once
  BrokerRunner runner;
  runner.setObserver(observer);
  // The first run refuses its reload and ends; the next one reports an error
  // at once, well within the time a reload's answer may take.
  const std::string marker = dir.file("ran");
  ASSERT_TRUE(runner.start({"sh", "-c",
                            "if [ -e '" + marker + "' ]; then echo 'Error: at start'; exec sleep 60; fi; "
                            "touch '" + marker + "'; trap 'echo \"Error: refused\"; exit 0' HUP; "
                            "echo ready; while :; do sleep 1 & wait $!; done"},
                           nullptr));
  ASSERT_TRUE(waitUntil([&] { return !runner.outputLines().empty(); }, 5s));
  ASSERT_TRUE(runner.reload());
  ASSERT_TRUE(waitUntil([&] { return runner.outputLines().back() == "Error: at start"; }, 5s));
  EXPECT_TRUE(runner.stop());  // joins the reader: every line has been seen
  EXPECT_EQ(runner.startCount(), 2u);
  EXPECT_EQ(refusals.load(), 1) << "the second broker's line was taken for the reload's answer";
}

TEST(BrokerRunnerTest, StatusFollowsTheRunsAndTheObserverSeesThem) {
  BrokerRunner runner;
  std::mutex mutex;
  std::vector<int> statuses;
  int starting = 0;
  BrokerRunner::Observer observer;
  observer.starting = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++starting;
  };
  // The first short failure asks for a start at once; later ones back off.
  observer.ended = [&](const BrokerRunner::RunEnd& end) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(end.waitStatus);
    return statuses.size() == 1;
  };
  runner.setObserver(observer);
  EXPECT_EQ(runner.status().state, BrokerRunner::State::kStopped);

  ASSERT_TRUE(runner.start({"sh", "-c", "echo 'Error: no good' >&2; exit 3"}, nullptr));
  BrokerRunner::Status status;
  ASSERT_TRUE(waitUntil(
      [&] {
        status = runner.status();
        return status.nextStartMs > 0;
      },
      10s));
  EXPECT_EQ(status.state, BrokerRunner::State::kWaiting);
  EXPECT_EQ(status.pid, -1);
  EXPECT_EQ(status.lastExit, "exit status 3");
  EXPECT_LE(status.nextStartMs, BrokerRunner::kRestartPauseMin.count());
  EXPECT_EQ(status.starts, 2u) << "the first failure was not restarted at once";
  EXPECT_EQ(runner.errorLine(), "Error: no good");
  runner.clearErrorLine();
  EXPECT_EQ(runner.errorLine(), "");
  EXPECT_TRUE(runner.stop());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(starting, 2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(describeWaitStatus(statuses[0]), "exit status 3");
}

TEST(BrokerListenersTest, EveryTcpListenerOfTheFile) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<int, std::string>> listeners;
  } cases[] = {
      {"the daemon's own file", "# comment\nlistener 1883\nallow_anonymous false\n", {{1883, ""}}},
      {"several, with bind addresses",
       "listener 1883 0.0.0.0\r\nlistener 8883 192.168.0.90\n\tlistener  9001\tlocalhost\n",
       {{1883, "0.0.0.0"}, {8883, "192.168.0.90"}, {9001, "localhost"}}},
      {"default listener first, with its bind address",
       "listener 8883\nport 1884\nbind_address 127.0.0.1\n", {{1884, "127.0.0.1"}, {8883, ""}}},
      {"unix socket, bad and missing ports, comments and look-alikes",
       "listener 0 /tmp/mqtt.sock\nlistener 65536\nlistener 18x3\nlistener\n#listener 1885\n"
       "listeners 1886\nlistener -1\n",
       {}},
      {"no line end at the end", "listener 1887", {{1887, ""}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> found;
    for (const BrokerListener& listener : brokerListeners(c.text)) {
      found.emplace_back(listener.port, listener.address);
    }
    EXPECT_EQ(found, c.listeners) << c.name;
  }
}

// A listening TCP socket of the test's own on a free port of `address`.
class Listening {
 public:
  explicit Listening(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listening() {
    if (fd_ >= 0) close(fd_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  int port() const { return port_; }
  // Connections waiting to be accepted now; accepts and closes them.
  int takeConnections() {
    int count = 0;
    for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BrokerListenersTest, ConnectReachesTheBoundAddressOfTheFirstListenerThatAccepts) {
  Listening any("127.0.0.1");
  Listening specific("127.0.0.2");
  ASSERT_NE(any.port(), 0);
  ASSERT_NE(specific.port(), 0);
  const int refused = testing_support::freePort();

  const struct {
    const char* name;
    std::vector<BrokerListener> listeners;
    bool accepted;
    int anyConnections;
    int specificConnections;
  } cases[] = {
      {"every address: loopback", {{any.port(), ""}}, true, 1, 0},
      {"wildcard: loopback", {{any.port(), "0.0.0.0"}}, true, 1, 0},
      {"bound address, not loopback", {{specific.port(), "127.0.0.2"}}, true, 0, 1},
      {"one that refuses, then one that accepts, then no more",
       {{refused, ""}, {specific.port(), "127.0.0.2"}, {any.port(), ""}}, true, 0, 1},
      {"host names are not looked up", {{any.port(), "broker.example"}}, false, 0, 0},
      {"nothing accepts", {{refused, "127.0.0.1"}}, false, 0, 0},
      {"no listener", {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectToAnyListener(c.listeners), c.accepted) << c.name;
    EXPECT_EQ(any.takeConnections(), c.anyConnections) << c.name;
    EXPECT_EQ(specific.takeConnections(), c.specificConnections) << c.name;
  }
}

// A port held by another program is found as the broker would find it: by
// its bind; the first listener held names the port.
TEST(BrokerListenersTest, PortInUseIsTheFirstListenerAnotherSocketHolds) {
  const int heldPort = testing_support::freePort();
  testing_support::HeldPort held(heldPort);
  ASSERT_TRUE(held.held());
  const int freeOne = testing_support::freePort();
  const struct {
    const char* name;
    std::vector<BrokerListener> listeners;
    int inUse;
  } cases[] = {
      {"held on its loopback address", {{heldPort, "127.0.0.1"}}, heldPort},
      {"every address overlaps the held loopback one", {{heldPort, ""}}, heldPort},
      {"another loopback address is free", {{heldPort, "127.0.0.2"}}, 0},
      {"free, then held", {{freeOne, ""}, {heldPort, "127.0.0.1"}}, heldPort},
      {"free", {{freeOne, "127.0.0.1"}}, 0},
      {"host names are not looked up", {{heldPort, "broker.example"}}, 0},
      {"no listener", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(listenerPortInUse(c.listeners), c.inUse) << c.name;
}

TEST(BrokerListenersTest, StopConnectsToTheListenerTheBrokerStartedWith) {
  testing_support::TempDir dir;
  Listening started("127.0.0.2");
  Listening next("127.0.0.1");
  ASSERT_NE(started.port(), 0);
  const std::string config = dir.file("broker.conf");
  const std::string standIn = dir.file("broker");
  testing_support::writeFile(config, "listener " + std::to_string(started.port()) + " 127.0.0.2\n");
  testing_support::writeFile(standIn, "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(chmod(standIn.c_str(), 0700), 0);

  BrokerRunner runner;
  ASSERT_TRUE(runner.start({standIn, "-c", config}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  // A saved change of port applies at the next start, not to this broker.
  testing_support::writeFile(config, "listener " + std::to_string(next.port()) + "\n");
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(started.takeConnections(), 1);
  EXPECT_EQ(next.takeConnections(), 0);
}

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

}  // namespace
