// BrokerRunner: supervises the broker process from a thread of its own. The
// thread starts the broker command without a shell, waits for it, and starts it
// again when it ends: at once after a run of 2 s or more, otherwise after a pause
// that starts at 250 ms and doubles up to 8 s. stop() ends the broker (SIGTERM,
// up to 5 s, then SIGKILL), reaps it and joins the thread.
//
// Threads: start(), stop(), isRunning() may be called from any thread; the
// object's own lock makes them safe against each other and against the runner.
#ifndef QEV_BROKER_BROKER_RUNNER_H_
#define QEV_BROKER_BROKER_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

 private:
  void run(std::vector<std::string> command);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;        // start() succeeded and stop() has not run
  bool stopRequested_ = false;  // the runner must not start another broker
  int32_t taskId_ = -1;
  pid_t childPid_ = -1;         // set while the child is not yet reaped
  uint64_t startCount_ = 0;
};

#endif  // QEV_BROKER_BROKER_RUNNER_H_
