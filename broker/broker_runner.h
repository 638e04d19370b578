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

// One listener of a broker configuration file: its port and the address it
// binds (empty when the line names none).
struct BrokerListener {
  int port = 0;
  std::string address;
};

// The TCP listeners of a broker configuration text, in file order: every
// "listener <port> [<address>]" line, and a "port <port>" line with the
// "bind_address" of the file. Unix sockets (port 0) and lines without a valid
// port are left out.
std::vector<BrokerListener> brokerListeners(const std::string& configText);

// Connects once, without blocking, to each listener in turn (127.0.0.1 for a
// listener on every address, else its numeric bind address) and closes the
// connection at once. True at the first that accepted; false when none did.
// Any thread.
bool connectToAnyListener(const std::vector<BrokerListener>& listeners);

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
  // arguments; "-c <file>" names the configuration file whose listeners stop()
  // connects to). Returns false when a runner is already running (*creationError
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
  // Ends mosquitto's event-loop wait at once, so a signal just sent is acted on
  // now rather than at its next tick (up to 100 ms). Called with mutex_ held
  // while a broker runs.
  void wakeBroker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;        // start() succeeded and stop() has not run
  bool stopRequested_ = false;  // the runner must not start another broker
  int32_t taskId_ = -1;
  pid_t childPid_ = -1;         // set while the child is not yet reaped
  uint64_t startCount_ = 0;
  // The listeners of the configuration file as the running broker read it.
  std::vector<BrokerListener> listeners_;
};

#endif  // QEV_BROKER_BROKER_RUNNER_H_
