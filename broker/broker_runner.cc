// The broker runner's state machine (see broker_runner.h). The runner thread
// owns the child: only it reaps it. stop() may signal the child, but only while
// the runner has not reaped it, so a signal can never hit a recycled pid.
#include "broker/broker_runner.h"

#include <fcntl.h>
#include <poll.h>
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

// Writes the whole line to the daemon's standard output; a failure (no reader,
// closed descriptor) must not stop the broker's output from being kept.
void writeToStdout(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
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

std::vector<std::string> BrokerRunner::outputLines() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return std::vector<std::string>(outputLines_.begin(), outputLines_.end());
}

void BrokerRunner::readOutput(int outputFd, int finishFd) {
  char buffer[4096];
  bool finishing = false;
  for (;;) {
    if (!finishing) {
      pollfd fds[2] = {{outputFd, POLLIN, 0}, {finishFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // The broker is reaped: what it wrote is in the pipe. Take that, but do
        // not wait for writers it may have left behind.
        finishing = true;
        fcntl(outputFd, F_SETFL, fcntl(outputFd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t got = read(outputFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or nothing left after the reap
    takeOutput(buffer, static_cast<size_t>(got), false);
  }
  takeOutput(nullptr, 0, true);
}

void BrokerRunner::takeOutput(const char* bytes, size_t size, bool endOfRun) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n') {
      keepLine(std::move(partialLine_));
      partialLine_.clear();
    } else {
      partialLine_ += bytes[i];
      if (partialLine_.size() >= kOutputLineMax) {
        keepLine(std::move(partialLine_));
        partialLine_.clear();
      }
    }
  }
  if (endOfRun && !partialLine_.empty()) {
    keepLine(std::move(partialLine_));
    partialLine_.clear();
  }
}

void BrokerRunner::keepLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  writeToStdout(line + "\n");
  std::lock_guard<std::mutex> lock(outputMutex_);
  outputLines_.push_back(std::move(line));
  while (outputLines_.size() > kOutputLines) outputLines_.pop_front();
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
    // The output pipe and the reader's finish pipe. Without them the broker
    // writes to the daemon's own output, as a daemon without memory would.
    int outputPipe[2] = {-1, -1};
    int finishPipe[2] = {-1, -1};
    std::thread reader;
    if (pipe2(outputPipe, O_CLOEXEC) == 0 && pipe2(finishPipe, O_CLOEXEC) == 0) {
      try {
        reader = std::thread(&BrokerRunner::readOutput, this, outputPipe[0], finishPipe[0]);
        options.outputFd = outputPipe[1];
      } catch (const std::system_error& e) {
        DIAG_LOG(kLogFailure, "Can't keep the broker's output (%s)", e.what());
      }
    } else {
      DIAG_LOG(kLogFailure, "Can't keep the broker's output (%s)", std::strerror(errno));
    }
    pid_t pid = spawnProcess(command, options);
    int spawnErrno = errno;
    // Only the child may hold the write end, so its end is the reader's end of file.
    closeIfOpen(outputPipe[1]);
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
    if (reader.joinable()) {
      ssize_t ignored = write(finishPipe[1], "", 1);
      (void)ignored;
      reader.join();
    }
    closeIfOpen(outputPipe[0]);
    closeIfOpen(finishPipe[0]);
    closeIfOpen(finishPipe[1]);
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
