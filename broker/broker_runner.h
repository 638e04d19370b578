// BrokerRunner: supervises the broker process from a thread of its own. The
// thread starts the broker command without a shell, waits for it, and starts it
// again when it ends: at once after a run of 2 s or more, otherwise after a pause
// that starts at 250 ms and doubles up to 8 s. stop() ends the broker (SIGTERM,
// kStopGrace for it to write its store, then SIGKILL), reaps it and joins the
// thread.
//
// The broker's standard output and error come through a pipe that a reader
// thread of each run drains: every line still goes to the daemon's standard
// output, and the last kOutputLines lines stay in memory. The reader blocks in
// poll() without a timeout, so a quiet broker costs no wake-ups, and the runner
// reaps first and only then tells the reader to finish what is left.
//
// Threads: the public operations may be called from any thread; the object's
// own lock makes them safe against each other and against the runner. The
// observer's functions run on the runner thread (or the reader's) without any
// of the runner's locks held.
#ifndef QEV_BROKER_BROKER_RUNNER_H_
#define QEV_BROKER_BROKER_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/config_file.h"

class BrokerRunner {
 public:
  static constexpr std::chrono::milliseconds kShortRun{2000};
  static constexpr std::chrono::milliseconds kRestartPauseMin{250};
  static constexpr std::chrono::milliseconds kRestartPauseMax{8000};
  // What a stopped broker gets to write its store before SIGKILL. Measured on
  // a 2-core x86-64 with an SSD: 10,000 retained messages of 100 bytes (a
  // 1.9 MB store) add some 10 ms to the stop, a 20 MB store (about what the
  // broker's 25 MB memory limit lets it hold) some 60 ms; the armhf broker
  // under qemu-arm takes 54 ms and 320 ms (scripts/bench_store_arm.sh). A
  // camera's flash is slower still; 20 s covers such a store written at
  // 1 MB/s. Only a broker that hangs makes a stop wait this long.
  static constexpr std::chrono::milliseconds kStopGrace{20000};
  // How often a stop sends SIGTERM again while it waits: mosquitto loses one
  // that comes in the first milliseconds of its start (it sets up its handler,
  // then clears the flag the handler sets).
  static constexpr std::chrono::milliseconds kStopRepeat{100};
  // The longest startBroker waits for the new broker to accept.
  static constexpr std::chrono::milliseconds kStartAnswerBound{2000};
  // Between two connection attempts while waiting for it: short for the first
  // milliseconds, in which a broker with a small store starts and every
  // attempt it waits for delays the answer, then longer, so a broker that is
  // slow to accept is asked some 1,200 times, not 20,000.
  static constexpr std::chrono::microseconds kAcceptPoll{100};
  static constexpr std::chrono::milliseconds kAcceptPollShortFor{20};
  static constexpr std::chrono::microseconds kAcceptPollMax{2000};
  static constexpr size_t kOutputLines = 200;
  // A longer line is cut into pieces of this size, so output without line ends
  // cannot grow the memory.
  static constexpr size_t kOutputLineMax = 4096;

  enum class State { kStopped, kRunning, kWaiting };

  // A snapshot for status answers.
  struct Status {
    State state = State::kStopped;  // kWaiting: runner active, no broker alive
    pid_t pid = -1;
    long long uptimeMs = 0;     // of the current run, 0 when none
    uint64_t starts = 0;        // broker processes started since construction
    std::string lastExit;       // describeWaitStatus of the last run; empty before
    long long nextStartMs = 0;  // left in the pause between two runs
  };

  // How a run ended, for the observer.
  struct RunEnd {
    int waitStatus = -1;
    std::chrono::milliseconds ran{0};
    bool stopRequested = false;  // stop() ended it
  };

  // Hooks into the runner's cycle; each may be empty. Set before start().
  struct Observer {
    // Before each start of the broker: the TCP listeners of the configuration
    // it is about to read, which a stop wakes it on, awaitAccepting waits for
    // and a silent failure is checked against. Without it the runner knows no
    // listener.
    std::function<std::vector<BrokerListener>()> starting;
    // After each reaped run; true asks for the next start at once, without a
    // pause (not called when the broker could not be started at all).
    std::function<bool(const RunEnd&)> ended;
    // An error line came within kReloadAnswer of a reload(): the broker
    // refused (part of) its configuration.
    std::function<void(const std::string& line)> reloadFailed;
  };
  static constexpr std::chrono::milliseconds kReloadAnswer{2000};
  // mosquitto clears its reload flag only after the reload, so a SIGHUP that
  // comes while it still reloads is lost: a reload asked this soon after the
  // last one waits until this long after it (a reload of the daemon's files
  // takes about 1 ms here, some tens under qemu-arm).
  static constexpr std::chrono::milliseconds kReloadSpacing{100};

  BrokerRunner() = default;
  ~BrokerRunner();  // stops a running broker
  BrokerRunner(const BrokerRunner&) = delete;
  BrokerRunner& operator=(const BrokerRunner&) = delete;

  // Creates the runner thread for `command` (program searched on PATH, then its
  // arguments). Returns false when a runner is already running (*creationError
  // set to 0), or with *creationError set to the error number when the thread
  // could not be created.
  bool start(const std::vector<std::string>& command, int* creationError);
  // Ends the broker (SIGTERM, again every kStopRepeat, then SIGKILL after
  // kStopGrace), waits until it is reaped and joins the runner thread; false
  // when none was running.
  bool stop();
  // The first half of stop() without the wait: no further start, SIGTERM to the
  // broker. The broker then ends while the caller does other work; stop() must
  // follow and finishes the stop. Nothing when no runner is running.
  void beginStop();
  // True from a successful start() until stop().
  bool isRunning() const;

  // Waits until the runner has tried its first start since start() (the
  // broker runs, or could not be started), or stop() came. Any thread but
  // the observer's.
  void awaitFirstAttempt();
  // awaitFirstAttempt(), then until that broker accepts a connection on a
  // listener the observer gave for its start (connectToAnyListener), has
  // ended, or stop() came; at most `bound` in all. No TCP listener ends the
  // wait at the first attempt. Any thread but the observer's.
  void awaitAccepting(std::chrono::milliseconds bound);

  // Kernel task id of the runner thread (-1 when none): "mosquittoPID" in logs.
  int32_t runnerTaskId() const;
  // Process id of the broker currently running, or -1 (between runs, stopped).
  pid_t brokerPid() const;
  // Number of broker processes started since the runner was created.
  uint64_t startCount() const;
  // The broker's most recent output lines (stdout and stderr, at most
  // kOutputLines, oldest first, without line ends). Any thread.
  std::vector<std::string> outputLines() const;
  // The lines of the current run, or of the last one between runs (those of
  // it still kept). Any thread.
  std::vector<std::string> outputLinesOfRun() const;
  // The broker's most recent output line reporting an error ("Error: ..."),
  // empty when none since construction or clearErrorLine(). A run that ends
  // with a non-zero exit status and no such line, on a listener port that
  // another program holds, gets "Error: Address already in use (port P)": at
  // log levels without errors the broker says nothing of it.
  std::string errorLine() const;
  void clearErrorLine();
  struct ErrorLine {
    std::string text;     // as errorLine()
    long long at = 0;     // epoch seconds the broker gave it (or of the finding)
    bool ofThisRun = false;  // of the current run, or of the last one between runs
  };
  ErrorLine lastError() const;

  // Sends SIGHUP to the running broker, which then reads its configuration and
  // password file again (woken at once, see wakeBroker); false when no broker
  // process runs, or when it has no SIGHUP handler after about a second of
  // waiting for one (the default action would end it). True without a signal
  // once a stop has begun: a later start reads the files anyway. Within
  // kReloadSpacing of the last SIGHUP it first waits out the rest of it.
  bool reload();

  Status status() const;
  void setObserver(Observer observer);

 private:
  // One broker run, from its spawn to its reap.
  struct Run {
    pid_t pid = -1;      // -1: the spawn failed
    int spawnError = 0;  // errno of a failed spawn
    int waitStatus = -1;
    std::chrono::steady_clock::time_point started;
  };
  // The output pipe of a run and the reader thread that drains it. Without the
  // pipes the broker writes to the daemon's own output.
  struct OutputChannel {
    int outputPipe[2] = {-1, -1};
    int finishPipe[2] = {-1, -1};
    std::thread reader;
  };

  // The runner thread: the steps below, in a loop, until a stop is requested.
  // Each step named "Locked" runs with mutex_ held through `lock` and may
  // release it while it waits.
  void run(std::vector<std::string> command);
  // The observer's starting(), whose listeners it keeps for the run; false
  // when a stop came meanwhile.
  bool announceStartLocked(std::unique_lock<std::mutex>& lock);
  // Opens a new run in the output ring.
  void prepareRun();
  // Opens the pipes and starts their reader; logs when it can't.
  OutputChannel openOutput();
  // Starts the broker and counts the attempt.
  Run spawnLocked(const std::vector<std::string>& command, OutputChannel& output);
  // Waits without the lock until the broker ends, then reaps it under it.
  void reapLocked(std::unique_lock<std::mutex>& lock, Run& run);
  // Lets the reader take what is left, joins it and closes the pipes.
  void closeOutput(OutputChannel& output);
  // Records how the run ended and tells the observer: true when it asks for
  // the next start at once.
  bool endRunLocked(std::unique_lock<std::mutex>& lock, const Run& run,
                    std::chrono::milliseconds ran);
  // The pause before the next start: none after a long run or when asked,
  // otherwise the last one doubled, from kRestartPauseMin up to kRestartPauseMax.
  static std::chrono::milliseconds nextPause(std::chrono::milliseconds pause,
                                             std::chrono::milliseconds ran, bool startAtOnce);
  // Waits out `pause`, or until a stop is requested.
  void pauseLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause);
  // The reader thread of one run: until end of file on `outputFd`, or until
  // `finishFd` becomes readable and the pipe holds nothing more.
  void readOutput(int outputFd, int finishFd);
  // Splits `bytes` into lines, each kept and written to the daemon's output.
  void takeOutput(const char* bytes, size_t size, bool endOfRun);
  void keepLine(std::string line);
  // beginStop() with mutex_ held.
  void requestStopLocked();
  // Ends mosquitto's event-loop wait at once, so a signal just sent is acted on
  // now rather than at its next tick (up to 100 ms). Called with mutex_ held
  // while a broker runs.
  void wakeBroker();
  // After a run that ended non-zero without an error line: a listener port
  // held by another program becomes the error. Runner thread, mutex_ held.
  void explainSilentFailure();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;        // start() succeeded and stop() has not run
  bool stopRequested_ = false;  // the runner must not start another broker
  int32_t taskId_ = -1;
  pid_t childPid_ = -1;         // set while the child is not yet reaped
  uint64_t startCount_ = 0;
  uint64_t attempts_ = 0;  // of the current runner, started or not
  Observer observer_;
  std::chrono::steady_clock::time_point runStarted_;
  std::chrono::steady_clock::time_point pauseEnds_;  // in the past when no pause
  std::string lastExit_;

  // The output ring has its own lock: the reader must never wait for the
  // runner's, which the runner holds while it joins the reader.
  mutable std::mutex outputMutex_;
  std::deque<std::string> outputLines_;
  std::string partialLine_;  // reader thread only
  std::string errorLine_;
  long long errorAt_ = 0;
  uint64_t outputRun_ = 0;   // runs started or tried, for the output's lines
  uint64_t errorRun_ = 0;    // the run errorLine_ came from
  uint64_t linesKept_ = 0;   // ever, so a run's first line can be found in the ring
  uint64_t runFirstLine_ = 0;
  std::chrono::steady_clock::time_point reloadSent_;
  std::chrono::steady_clock::time_point lastSighup_;  // under mutex_
  bool reloadPending_ = false;  // a reload went to the broker of the current run
  // The listeners of the configuration the current or last run started on.
  std::vector<BrokerListener> listeners_;
};

#endif  // QEV_BROKER_BROKER_RUNNER_H_
