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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "broker/listener_probe.h"
#include "util/log.h"
#include "util/text.h"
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

// The text of a broker line that reports an error, without mosquitto's time
// stamp ("1700000000: Error: ..."); empty for any other line.
std::string errorText(const std::string& line) {
  size_t at = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at > 0 && line.compare(at, 2, ": ") == 0) at += 2;
  else at = 0;
  return line.compare(at, 7, "Error: ") == 0 ? line.substr(at) : std::string();
}

// True when /proc says the process catches SIGHUP (bit 0 of SigCgt).
bool catchesSighup(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return false;
  buffer[got] = '\0';
  const char* field = std::strstr(buffer, "SigCgt:");
  if (!field) return false;
  unsigned long long mask = std::strtoull(field + 7, nullptr, 16);
  return (mask & (1ULL << (SIGHUP - 1))) != 0;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

BrokerRunner::~BrokerRunner() { stop(); }

void BrokerRunner::wakeBroker() { connectToAnyListener(listeners_); }

void BrokerRunner::explainSilentFailure() {
  {
    std::lock_guard<std::mutex> outputLock(outputMutex_);
    if (!errorLine_.empty() && errorRun_ == outputRun_) return;
  }
  int port = listenerPortInUse(listeners_);
  if (port == 0) return;
  std::string error = "Error: Address already in use (port " + std::to_string(port) + ")";
  DIAG_LOG(kLogFailure, "Mosquitto could not listen: %s", error.c_str() + 7);
  std::lock_guard<std::mutex> outputLock(outputMutex_);
  errorLine_ = error;
  errorAt_ = static_cast<long long>(time(nullptr));
  errorRun_ = outputRun_;
}

bool BrokerRunner::start(const std::vector<std::string>& command, int* creationError) {
  if (creationError) *creationError = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return false;
  stopRequested_ = false;
  taskId_ = -1;
  childPid_ = -1;
  attempts_ = 0;
  try {
    thread_ = std::thread(&BrokerRunner::run, this, command);
  } catch (const std::system_error& e) {
    if (creationError) *creationError = e.code().value();
    return false;
  }
  running_ = true;
  return true;
}

void BrokerRunner::requestStopLocked() {
  if (!running_ || stopRequested_) return;
  stopRequested_ = true;
  wake_.notify_all();  // ends a pause between two runs
  if (childPid_ > 0) {
    kill(childPid_, SIGTERM);
    wakeBroker();
  }
}

void BrokerRunner::beginStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  requestStopLocked();
}

bool BrokerRunner::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return false;
  requestStopLocked();
  if (childPid_ > 0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kStopGrace;
    auto reaped = [this] { return childPid_ < 0; };
    while (!wake_.wait_until(lock, std::min(deadline, Clock::now() + kStopRepeat), reaped) &&
           Clock::now() < deadline) {
      // Under the lock: the runner has not reaped this pid, so it is still ours.
      kill(childPid_, SIGTERM);
      wakeBroker();
    }
    if (!reaped()) {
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

void BrokerRunner::awaitFirstAttempt() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !running_ || stopRequested_ || attempts_ > 0; });
}

void BrokerRunner::awaitAccepting(std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  std::unique_lock<std::mutex> lock(mutex_);
  auto stopping = [this] { return !running_ || stopRequested_; };
  if (!wake_.wait_until(lock, deadline, [&] { return stopping() || attempts_ > 0; })) return;
  const pid_t pid = childPid_;
  auto over = [&] { return stopping() || childPid_ != pid; };
  const Clock::time_point shortUntil = Clock::now() + kAcceptPollShortFor;
  while (pid > 0 && !over() && !listeners_.empty()) {
    // Connecting without the lock: a stop may need it meanwhile.
    const std::vector<BrokerListener> listeners = listeners_;
    lock.unlock();
    const bool accepted = connectToAnyListener(listeners);
    lock.lock();
    if (accepted || Clock::now() >= deadline) return;
    const Clock::time_point now = Clock::now();
    const std::chrono::microseconds pause = now < shortUntil ? kAcceptPoll : kAcceptPollMax;
    wake_.wait_until(lock, std::min(deadline, now + pause), over);
  }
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

std::vector<std::string> BrokerRunner::outputLinesOfRun() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  size_t ofRun = static_cast<size_t>(
      std::min<uint64_t>(linesKept_ - runFirstLine_, outputLines_.size()));
  return std::vector<std::string>(outputLines_.end() - static_cast<std::ptrdiff_t>(ofRun),
                                  outputLines_.end());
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
  std::string error = errorText(line);
  bool reloadFailed = false;
  {
    std::lock_guard<std::mutex> lock(outputMutex_);
    outputLines_.push_back(std::move(line));
    while (outputLines_.size() > kOutputLines) outputLines_.pop_front();
    ++linesKept_;
    if (!error.empty()) {
      errorLine_ = error;
      int64_t at = 0;
      parseLeadingInt64(outputLines_.back(), &at);
      errorAt_ = at > 0 ? at : static_cast<long long>(time(nullptr));
      errorRun_ = outputRun_;
      reloadFailed = reloadPending_ &&
                     std::chrono::steady_clock::now() - reloadSent_ < kReloadAnswer;
    }
  }
  if (reloadFailed && observer_.reloadFailed) observer_.reloadFailed(error);
}

std::string BrokerRunner::errorLine() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return errorLine_;
}

void BrokerRunner::clearErrorLine() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  errorLine_.clear();
  errorAt_ = 0;
}

BrokerRunner::ErrorLine BrokerRunner::lastError() const {
  std::lock_guard<std::mutex> lock(outputMutex_);
  ErrorLine error;
  error.text = errorLine_;
  error.at = errorAt_;
  error.ofThisRun = !errorLine_.empty() && errorRun_ == outputRun_;
  return error;
}

bool BrokerRunner::reload() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A broker told to stop is on its way out (and soon a zombie that catches
  // nothing): the next start reads the file.
  if (stopRequested_) return true;
  // Until mosquitto has set up its handlers, SIGHUP would end it. The wait is
  // short: the handlers come right after the configuration is read.
  for (int tries = 0; childPid_ > 0 && !catchesSighup(childPid_) && tries < 50; ++tries) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  if (childPid_ <= 0 || !catchesSighup(childPid_)) return false;
  const auto spaced = lastSighup_ + kReloadSpacing;
  if (std::chrono::steady_clock::now() < spaced) {
    const pid_t pid = childPid_;
    lock.unlock();
    std::this_thread::sleep_until(spaced);
    lock.lock();
    if (stopRequested_) return true;
    if (childPid_ != pid) return childPid_ > 0;  // a new broker read the files at its start
  }
  lastSighup_ = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> outputLock(outputMutex_);
    reloadSent_ = std::chrono::steady_clock::now();
    reloadPending_ = true;
  }
  // Under the lock: the runner has not reaped this pid, so it is still ours.
  if (kill(childPid_, SIGHUP) != 0) return false;
  wakeBroker();
  return true;
}

BrokerRunner::Status BrokerRunner::status() const {
  using Clock = std::chrono::steady_clock;
  std::lock_guard<std::mutex> lock(mutex_);
  Status status;
  Clock::time_point now = Clock::now();
  status.starts = startCount_;
  status.lastExit = lastExit_;
  if (!running_) return status;
  if (childPid_ > 0) {
    status.state = State::kRunning;
    status.pid = childPid_;
    status.uptimeMs = toMillis(now - runStarted_);
  } else {
    status.state = State::kWaiting;
    if (pauseEnds_ > now) status.nextStartMs = toMillis(pauseEnds_ - now);
  }
  return status;
}

void BrokerRunner::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void BrokerRunner::run(std::vector<std::string> command) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  taskId_ = static_cast<int32_t>(syscall(SYS_gettid));
  DIAG_LOG(kLogTrace, "Mosquitto thread PID:%d", static_cast<int>(taskId_));

  std::chrono::milliseconds pause{0};
  while (!stopRequested_) {
    if (!announceStartLocked(lock)) break;
    prepareRun();
    OutputChannel output = openOutput();
    Run run = spawnLocked(command, output);
    if (run.pid >= 0) reapLocked(lock, run);
    closeOutput(output);
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started);
    const bool startAtOnce = endRunLocked(lock, run, ran);
    if (stopRequested_) break;

    pause = nextPause(pause, ran, startAtOnce);
    if (run.pid < 0) {
      DIAG_LOG(kLogFailure, "Can't start %s (%s); next start in %lld ms",
               command.empty() ? "" : command[0].c_str(), std::strerror(run.spawnError),
               static_cast<long long>(pause.count()));
    } else {
      DIAG_LOG(kLogFailure, "Mosquitto ended (%s) after %lld ms; next start in %lld ms",
               describeWaitStatus(run.waitStatus).c_str(), static_cast<long long>(ran.count()),
               static_cast<long long>(pause.count()));
    }
    pauseLocked(lock, pause);
  }
}

bool BrokerRunner::announceStartLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<BrokerListener> listeners;
  if (observer_.starting) {
    lock.unlock();
    listeners = observer_.starting();
    lock.lock();
  }
  listeners_ = std::move(listeners);
  return !stopRequested_;
}

void BrokerRunner::prepareRun() {
  std::lock_guard<std::mutex> outputLock(outputMutex_);
  ++outputRun_;
  runFirstLine_ = linesKept_;
}

BrokerRunner::OutputChannel BrokerRunner::openOutput() {
  OutputChannel output;
  if (pipe2(output.outputPipe, O_CLOEXEC) == 0 && pipe2(output.finishPipe, O_CLOEXEC) == 0) {
    try {
      output.reader = std::thread(&BrokerRunner::readOutput, this, output.outputPipe[0],
                                  output.finishPipe[0]);
    } catch (const std::system_error& e) {
      DIAG_LOG(kLogFailure, "Can't keep the broker's output (%s)", e.what());
    }
  } else {
    DIAG_LOG(kLogFailure, "Can't keep the broker's output (%s)", std::strerror(errno));
  }
  return output;
}

BrokerRunner::Run BrokerRunner::spawnLocked(const std::vector<std::string>& command,
                                            OutputChannel& output) {
  // Spawning under the lock means stop() either sees no child yet (and the
  // loop ends before spawning) or sees its pid. The kernel sends the child
  // SIGTERM when this thread ends, which happens only after the child was
  // reaped, or when the whole daemon dies.
  SpawnOptions options;
  options.terminateWithParent = true;
  if (output.reader.joinable()) options.outputFd = output.outputPipe[1];
  Run run;
  run.pid = spawnProcess(command, options);
  run.spawnError = errno;
  // Only the child may hold the write end, so its end is the reader's end of file.
  closeIfOpen(output.outputPipe[1]);
  ++attempts_;
  wake_.notify_all();
  run.started = std::chrono::steady_clock::now();
  if (run.pid >= 0) {
    childPid_ = run.pid;
    runStarted_ = run.started;
    ++startCount_;
  }
  return run;
}

void BrokerRunner::reapLocked(std::unique_lock<std::mutex>& lock, Run& run) {
  lock.unlock();
  waitForExitWithoutReaping(run.pid);
  lock.lock();
  run.waitStatus = waitForProcess(run.pid);
  childPid_ = -1;
  wake_.notify_all();
}

void BrokerRunner::closeOutput(OutputChannel& output) {
  if (output.reader.joinable()) {
    ssize_t ignored = write(output.finishPipe[1], "", 1);
    (void)ignored;
    output.reader.join();
  }
  {
    // The broker a reload went to is gone, and so is all it wrote: the next
    // broker's error lines answer no reload.
    std::lock_guard<std::mutex> outputLock(outputMutex_);
    reloadPending_ = false;
  }
  closeIfOpen(output.outputPipe[0]);
  closeIfOpen(output.outputPipe[1]);
  closeIfOpen(output.finishPipe[0]);
  closeIfOpen(output.finishPipe[1]);
}

bool BrokerRunner::endRunLocked(std::unique_lock<std::mutex>& lock, const Run& run,
                                std::chrono::milliseconds ran) {
  if (run.pid < 0) return false;
  if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) != 0) explainSilentFailure();
  lastExit_ = describeWaitStatus(run.waitStatus);
  if (!observer_.ended) return false;
  RunEnd end;
  end.waitStatus = run.waitStatus;
  end.ran = ran;
  end.stopRequested = stopRequested_;
  lock.unlock();
  const bool startAtOnce = observer_.ended(end);
  lock.lock();
  return startAtOnce;
}

std::chrono::milliseconds BrokerRunner::nextPause(std::chrono::milliseconds pause,
                                                  std::chrono::milliseconds ran,
                                                  bool startAtOnce) {
  // A long run restarts at once; short runs back off, so a broker that cannot
  // start does not burn the CPU.
  if (ran >= kShortRun || startAtOnce) return std::chrono::milliseconds(0);
  return pause.count() == 0 ? kRestartPauseMin : std::min(pause * 2, kRestartPauseMax);
}

void BrokerRunner::pauseLocked(std::unique_lock<std::mutex>& lock,
                               std::chrono::milliseconds pause) {
  using Clock = std::chrono::steady_clock;
  if (pause.count() == 0) return;
  pauseEnds_ = Clock::now() + pause;
  wake_.wait_for(lock, pause, [this] { return stopRequested_; });
  pauseEnds_ = Clock::time_point();
}
