// The broker runner's state machine (see broker_runner.h). The runner thread
// owns the child: only it reaps it. stop() may signal the child, but only while
// the runner has not reaped it, so a signal can never hit a recycled pid.
#include "broker/broker_runner.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/log.h"
#include "util/subprocess.h"

namespace {

long long toMillis(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Blocks until the child has ended, but leaves it unreaped: the zombie keeps
// its pid reserved until the runner reaps it under the lock.
void waitForExitWithoutReaping(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
}

}  // namespace

BrokerRunner::~BrokerRunner() { stop(); }

bool BrokerRunner::start(const std::vector<std::string>& command, int* creationError) {
  if (creationError) *creationError = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return false;
  stopRequested_ = false;
  taskId_ = -1;
  childPid_ = -1;
  try {
    thread_ = std::thread(&BrokerRunner::run, this, command);
  } catch (const std::system_error& e) {
    if (creationError) *creationError = e.code().value();
    return false;
  }
  running_ = true;
  return true;
}

bool BrokerRunner::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return false;
  stopRequested_ = true;
  wake_.notify_all();  // ends a pause between two runs
  if (childPid_ > 0) {
    kill(childPid_, SIGTERM);
    bool reaped = wake_.wait_for(lock, kStopGrace, [this] { return childPid_ < 0; });
    if (!reaped) {
      DIAG_LOG(kLogFailure, "Mosquitto PID:%d ignored SIGTERM for %lld ms, sending SIGKILL",
               static_cast<int>(childPid_), static_cast<long long>(kStopGrace.count()));
      kill(childPid_, SIGKILL);
    }
  }
  // The runner reaps the child and ends without taking any lock but ours; join
  // outside it.
  lock.unlock();
  thread_.join();
  lock.lock();
  running_ = false;
  taskId_ = -1;
  return true;
}

bool BrokerRunner::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int32_t BrokerRunner::runnerTaskId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taskId_;
}

pid_t BrokerRunner::brokerPid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return childPid_;
}

uint64_t BrokerRunner::startCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startCount_;
}

void BrokerRunner::run(std::vector<std::string> command) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  taskId_ = static_cast<int32_t>(syscall(SYS_gettid));
  DIAG_LOG(kLogTrace, "Mosquitto thread PID:%d", static_cast<int>(taskId_));

  std::chrono::milliseconds pause{0};
  while (!stopRequested_) {
    // Step 1: start the broker. Forking under the lock means stop() either sees
    // no child yet (and the loop ends before spawning) or sees its pid.
    // The kernel sends the child SIGTERM when this thread ends, which happens
    // only after the child was reaped, or when the whole daemon dies.
    SpawnOptions options;
    options.terminateWithParent = true;
    pid_t pid = spawnProcess(command, options);
    int spawnErrno = errno;
    Clock::time_point started = Clock::now();
    int status = -1;
    if (pid >= 0) {
      childPid_ = pid;
      ++startCount_;

      // Step 2: wait for its end without holding the lock, then reap under it.
      lock.unlock();
      waitForExitWithoutReaping(pid);
      lock.lock();
      status = waitForProcess(pid);
      childPid_ = -1;
      wake_.notify_all();
    }
    if (stopRequested_) break;

    // Step 3: a long run restarts at once; short runs back off, so a broker that
    // cannot start does not burn the CPU.
    Clock::duration ran = Clock::now() - started;
    if (ran >= kShortRun) {
      pause = std::chrono::milliseconds(0);
    } else {
      pause = pause.count() == 0 ? kRestartPauseMin : std::min(pause * 2, kRestartPauseMax);
    }
    if (pid < 0) {
      DIAG_LOG(kLogFailure, "Can't start %s (%s); next start in %lld ms",
               command.empty() ? "" : command[0].c_str(), std::strerror(spawnErrno),
               static_cast<long long>(pause.count()));
    } else {
      DIAG_LOG(kLogFailure, "Mosquitto ended (%s) after %lld ms; next start in %lld ms",
               describeWaitStatus(status).c_str(), toMillis(ran),
               static_cast<long long>(pause.count()));
    }
    if (pause.count() > 0) {
      wake_.wait_for(lock, pause, [this] { return stopRequested_; });
    }
  }
}
