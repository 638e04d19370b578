// Shared test helpers: temporary working directories, free loopback ports, child
// processes that are always cleaned up, and a real MQTT client probe.
#ifndef QEV_TESTING_TEST_SUPPORT_H_
#define QEV_TESTING_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp) with an empty localdata/ inside;
// removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string localdata() const { return path_ + "/localdata"; }
  // Absolute path of a name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `dir` the working directory for the object's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
// The text between the first <name> and </name> of an answer; "<missing>" when
// the element is not there, so a missing element never passes for an empty one.
std::string element(const std::string& xml, const std::string& name);
void writeFile(const std::string& path, const std::string& content);
// Permission bits of the file (mode & 07777), or -1 when stat fails.
int fileMode(const std::string& path);

// A loopback TCP port that was free a moment ago.
int freePort();
// True when something accepts a TCP connection on 127.0.0.1:port.
bool portAccepts(int port);
// Polls until the port accepts (or stops accepting, with accepting=false).
bool waitForPort(int port, std::chrono::milliseconds timeout, bool accepting = true);

// Polls `condition` every 20 ms until it holds or the timeout passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// A child process whose standard output and error go to a log file. Killed
// (SIGKILL, with its process group) and reaped on destruction if still running.
class ChildProcess {
 public:
  struct Options {
    std::string workingDirectory;            // empty: inherit
    std::map<std::string, std::string> env;  // added to / overriding the environment
    std::vector<std::string> unsetEnv;
    std::string logPath;                     // empty: discard output
  };
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; returns the raw wait status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  // Everything the child wrote so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string logPath_;
};

// Absolute path of a program on the test's own PATH or in the usual system
// directories (a daemon under test may get a PATH without them); a name with
// "/" as it is, and the bare name when nothing is found.
std::string onPath(const std::string& program);

// Runs a command to its end (bounded by the timeout, then killed); returns the
// raw wait status and stores combined output in *output when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A real client (mosquitto_pub) connects to 127.0.0.1:port with the account and
// publishes one message. True when the broker accepted it.
bool mqttConnects(int port, const std::string& user, const std::string& password);

// A template of the source tree (e.g. "web/nginx.conf.in") filled in by
// scripts/render_template.sh with NAME=VALUE assignments; throws when the
// script fails, e.g. on a placeholder left unfilled.
std::string renderTemplate(const std::string& templatePath, const std::vector<std::string>& assignments);

// The broker configuration of testing/broker.conf.in, in the layout the daemon
// itself writes.
struct BrokerConfig {
  std::string listener;  // "1883", or "1883 127.0.0.1" for loopback only
  int debugLevel = 1;
  int brokerDebugLevel = 1;
  std::string passwordFile = "localdata/users.txt";
  std::string logType = "error";
  std::string serial = "ACCC8E000001";
};
std::string brokerConfig(const BrokerConfig& config);

// The daemon under test: the built binary, or $QEV_DAEMON when set. When
// $QEV_EMULATOR is set (e.g. "qemu-arm -L /sysroot"), its words come first.
std::vector<std::string> daemonCommand();

// True when the daemon under test runs under an emulator ($QEV_EMULATOR set),
// which catches every signal itself and is slower.
bool emulated();

// Pids of processes whose command line's first word ends in `name`, and whose
// parent is `parent` (any parent when 0).
std::vector<pid_t> findProcesses(const std::string& name, pid_t parent = 0);
// Pids of the direct children of `parent`.
std::vector<pid_t> childrenOf(pid_t parent);
// Parent pid from /proc/<pid>/stat, or -1 when the process is gone.
pid_t parentOf(pid_t pid);
// Process state letter from /proc/<pid>/stat ('Z' for a zombie), 0 when gone.
char processState(pid_t pid);
// Running: neither gone nor a zombie waiting for a parent that no longer reaps.
bool processAlive(pid_t pid);
// The pid is still taken, by a running process or a zombie not yet reaped.
bool processExists(pid_t pid);
// The open descriptors of a process and what each refers to ("socket:[123]",
// "pipe:[45]", a path), by descriptor number; empty when the process is gone.
std::map<int, std::string> descriptorsOf(pid_t pid);

}  // namespace testing_support

#endif  // QEV_TESTING_TEST_SUPPORT_H_
