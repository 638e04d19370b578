// BrokerRunner: supervises the broker process from a thread of its own. The
// thread starts the broker command without a shell, waits for it, and starts it
// again when it ends: at once after a run of 2 s or more, otherwise after a pause
// that starts at 250 ms and doubles up to 8 s. stop() ends the broker (SIGTERM,
// up to 5 s, then SIGKILL), reaps it and joins the thread.
//
// The broker's standard output and error come through a pipe that a reader
// thread of each run drains: every line still goes to the daemon's standard
// output, and the last kOutputLines lines stay in memory. The reader blocks in
// poll() without a timeout, so a quiet broker costs no wake-ups, and the runner
// reaps first and only then tells the reader to finish what is left.
//
// Threads: start(), stop(), isRunning() may be called from any thread; the
// object's own lock makes them safe against each other and against the runner.
#ifndef QEV_BROKER_BROKER_RUNNER_H_
#define QEV_BROKER_BROKER_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BrokerRunner {
 public:
  static constexpr std::chrono::milliseconds kShortRun{2000};
  static constexpr std::chrono::milliseconds kRestartPauseMin{250};
  static constexpr std::chrono::milliseconds kRestartPauseMax{8000};
  static constexpr std::chrono::milliseconds kStopGrace{5000};
  static constexpr size_t kOutputLines = 200;
  // A longer line is cut into pieces of this size, so output without line ends
  // cannot grow the memory.
  static constexpr size_t kOutputLineMax = 4096;

  BrokerRunner() = default;
  ~BrokerRunner();  // stops a running broker
  BrokerRunner(const BrokerRunner&) = delete;
  BrokerRunner& operator=(const BrokerRunner&) = delete;

  // Creates the runner thread for `command` (program searched on PATH, then its
  // arguments). Returns false when a runner is already running (*creationError
  // set to 0), or with *creationError set to the error number when the thread
  // could not be created.
  bool start(const std::vector<std::string>& command, int* creationError);
  // Ends the broker (SIGTERM, then SIGKILL after kStopGrace), waits until it is
  // reaped and joins the runner thread; false when none was running.
  bool stop();
  // True from a successful start() until stop().
  bool isRunning() const;

  // Kernel task id of the runner thread (-1 when none): "mosquittoPID" in logs.
  int32_t runnerTaskId() const;
  // Process id of the broker currently running, or -1 (between runs, stopped).
  pid_t brokerPid() const;
  // Number of broker processes started since the runner was created.
  uint64_t startCount() const;
  // The broker's most recent output lines (stdout and stderr, at most
  // kOutputLines, oldest first, without line ends). Any thread.
  std::vector<std::string> outputLines() const;

 private:
  void run(std::vector<std::string> command);
  // The reader thread of one run: until end of file on `outputFd`, or until
  // `finishFd` becomes readable and the pipe holds nothing more.
  void readOutput(int outputFd, int finishFd);
  // Splits `bytes` into lines, each kept and written to the daemon's output.
  void takeOutput(const char* bytes, size_t size, bool endOfRun);
  void keepLine(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;        // start() succeeded and stop() has not run
  bool stopRequested_ = false;  // the runner must not start another broker
  int32_t taskId_ = -1;
  pid_t childPid_ = -1;         // set while the child is not yet reaped
  uint64_t startCount_ = 0;

  // The output ring has its own lock: the reader must never wait for the
  // runner's, which the runner holds while it joins the reader.
  mutable std::mutex outputMutex_;
  std::deque<std::string> outputLines_;
  std::string partialLine_;  // reader thread only
};

#endif  // QEV_BROKER_BROKER_RUNNER_H_
