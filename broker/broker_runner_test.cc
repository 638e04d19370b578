// The runner's state machine with stand-in commands (sleep, sh) in place of the
// broker: stop, restart after a crash, back-off, output, reload, logging.
#include "broker/broker_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/held_port.h"
#include "testing/log_capture.h"
#include "testing/test_support.h"
#include "util/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::processExists;
using testing_support::waitUntil;

// Starts `command` on the runner and waits until its child runs: the child's
// pid, or -1 when the runner did not start or no child came within 5 s.
pid_t startChild(BrokerRunner& runner, const std::vector<std::string>& command) {
  if (!runner.start(command, nullptr)) return -1;
  return waitUntil([&] { return runner.brokerPid() > 0; }, 5s) ? runner.brokerPid() : -1;
}

// Starts `command` on the runner and waits for the child's first output line
// (its "ready"): false when the runner did not start or no line came within 5 s.
bool startUntilOutput(BrokerRunner& runner, const std::vector<std::string>& command) {
  if (!runner.start(command, nullptr)) return false;
  return waitUntil([&] { return !runner.outputLines().empty(); }, 5s);
}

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

  ASSERT_GT(startChild(runner, {"sleep", "60"}), 0);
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
  const pid_t child = startChild(runner, {"sleep", "60"});
  ASSERT_GT(child, 0);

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
  EXPECT_GT(startChild(runner, {"sleep", "60"}), 0);
  EXPECT_TRUE(runner.stop());
}

TEST(BrokerRunnerTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  BrokerRunner runner;
  // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
  const pid_t child = startChild(runner, {"sh", "-c", "trap '' TERM; exec sleep 60"});
  ASSERT_GT(child, 0);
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
  ASSERT_TRUE(startUntilOutput(runner, {"sh", "-c",
                                        "trap 'stop=1' TERM; echo ready; "
                                        "while [ -z \"$stop\" ]; do sleep 1 & wait $!; done; "
                                        "sleep 6; echo written >" + store + "; exit 0"}));
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(testing_support::readFile(store), "written\n");
  EXPECT_EQ(runner.status().lastExit, "exit status 0");
}

// Mosquitto loses a SIGTERM that comes while it starts; the stand-in loses
// its first one. The stop must still end it, not kill it after the grace.
TEST(BrokerRunnerTest, StopEndsABrokerThatLostTheFirstSigterm) {
  BrokerRunner runner;
  ASSERT_TRUE(startUntilOutput(runner, {"sh", "-c",
                                        "trap 'trap \"exit 0\" TERM' TERM; echo ready; "
                                        "while :; do sleep 1 & wait $!; done"}));
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(runner.status().lastExit, "exit status 0");
}

TEST(BrokerRunnerTest, LongRunKilledFromOutsideRestartsAtOnce) {
  BrokerRunner runner;
  const pid_t first = startChild(runner, {"sleep", "60"});
  ASSERT_GT(first, 0);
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
    child = startChild(runner, {"sleep", "60"});
    ASSERT_GT(child, 0);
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
  ASSERT_TRUE(startUntilOutput(runner, {"sh", "-c",
                                        "trap 'echo reloaded' HUP; echo ready; "
                                        "while :; do sleep 1 & wait $!; done"}));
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
  ASSERT_TRUE(startUntilOutput(runner, {"sh", "-c",
                                        "if [ -e '" + marker + "' ]; then echo 'Error: at start'; exec sleep 60; fi; "
                                        "touch '" + marker + "'; trap 'echo \"Error: refused\"; exit 0' HUP; "
                                        "echo ready; while :; do sleep 1 & wait $!; done"}));
  ASSERT_TRUE(runner.reload());
  ASSERT_TRUE(waitUntil([&] { return runner.outputLines().back() == "Error: at start"; }, 5s));
  EXPECT_TRUE(runner.stop());  // joins the reader: every line has been seen
  EXPECT_EQ(runner.startCount(), 2u);
  EXPECT_EQ(refusals.load(), 1) << "the second broker's line was taken for the reload's answer";
}

// mosquitto sets a flag in its SIGHUP handler and clears it after the reload,
// so a SIGHUP that comes during a reload is lost. The stand-in does the same:
// a reload asked while the last one still runs must reach it all the same.
TEST(BrokerRunnerTest, AReloadAskedDuringTheLastOneStillTakesPlace) {
  BrokerRunner runner;
  ASSERT_TRUE(startUntilOutput(runner, {"sh", "-c",
                                        "flag=0; trap 'flag=1' HUP; echo ready; while :; do "
                                        "if [ $flag = 1 ]; then echo reloading; sleep 0.03; flag=0; fi; "
                                        "sleep 0.005; done"}));
  auto reloads = [&] {
    const std::vector<std::string> lines = runner.outputLines();
    return std::count(lines.begin(), lines.end(), "reloading");
  };
  ASSERT_TRUE(runner.reload());
  ASSERT_TRUE(waitUntil([&] { return reloads() == 1; }, 5s));
  ASSERT_TRUE(runner.reload());  // while the stand-in reloads
  EXPECT_TRUE(waitUntil([&] { return reloads() == 2; }, 5s)) << "the second SIGHUP was lost";
  EXPECT_TRUE(runner.stop());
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
    return std::vector<BrokerListener>();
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

// A stop wakes the broker on the listeners the observer gave for its start,
// not on those of a configuration saved since.
TEST(BrokerRunnerTest, StopConnectsToTheListenerTheBrokerStartedWith) {
  testing_support::Listening started("127.0.0.2");
  testing_support::Listening next("127.0.0.1");
  ASSERT_NE(started.port(), 0);
  ASSERT_NE(next.port(), 0);
  std::mutex mutex;
  std::vector<BrokerListener> listeners = {{started.port(), "127.0.0.2"}};
  BrokerRunner::Observer observer;
  observer.starting = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return listeners;
  };
  BrokerRunner runner;
  runner.setObserver(observer);
  ASSERT_GT(startChild(runner, {"sleep", "60"}), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    listeners = {{next.port(), ""}};
  }
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(started.takeConnections(), 1);
  EXPECT_EQ(next.takeConnections(), 0);
}

}  // namespace
