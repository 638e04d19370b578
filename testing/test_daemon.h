// The built daemon for whole-daemon tests, in a fresh working directory of its
// own: a parameter store naming the serial number, localdata/mosquitto.conf
// with the text the test gives, and the FastCGI socket beside them. A test
// starts it (again after a stop, if it likes), talks to it through the socket
// as the web server would, finds the broker it runs, and reads what it logged,
// its syslog messages too when asked to capture them.
#ifndef QEV_TESTING_TEST_DAEMON_H_
#define QEV_TESTING_TEST_DAEMON_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace testing_support {

// Debug levels 1, the broker on 127.0.0.1:port for the accounts of
// localdata/users.txt only, and only its errors logged (testing/broker.conf.in).
std::string localBrokerConfig(int port);

class TestDaemon {
 public:
  static constexpr const char* kControlPath = "/local/mqttbroker_qev/control.cgi";

  // An empty `config` leaves the configuration file out, as on a first start.
  TestDaemon(const std::string& serial, const std::string& config);
  // A daemon still running gets SIGTERM, and SIGKILL after 30 s.
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const TempDir& dir() const { return dir_; }
  std::string socketPath() const { return dir_.file("fcgi.sock"); }
  std::string configPath() const { return dir_.localdata() + "/mosquitto.conf"; }
  std::string usersPath() const { return dir_.localdata() + "/users.txt"; }
  // The parameter store named by PARAMETER_STORE; a test may rewrite or remove it.
  std::string storePath() const { return dir_.file("parameters"); }

  // From the next start on, the daemon's syslog messages are recorded, one
  // "<level>|<message>" line each, by a preloaded library (no syslog daemon
  // runs on a build machine).
  void captureSyslog() { captureSyslog_ = true; }
  std::string syslog() const;

  // Creates the user file with one account made by mosquitto_passwd; true on success.
  bool createUserFile(const std::string& user, const std::string& password);

  // What the daemon starts with: the directory as working directory, the
  // parameter store, the FastCGI socket, /usr/sbin added to PATH for the broker,
  // and the syslog capture when asked for.
  ChildProcess::Options options() const;
  // Starts the daemon (or another command, e.g. one that wraps it). One still
  // running from an earlier start is killed.
  ChildProcess& start();
  ChildProcess& start(const std::vector<std::string>& command, const ChildProcess::Options& options);
  // Sends the signal and waits up to 30 s; the wait status, or -1 when still running.
  int stop(int sig = SIGTERM);

  ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Everything the daemons started here wrote so far.
  std::string output() const;

  // Polls for up to 30 s until a request over the socket completes.
  bool waitUntilServing();
  // The body of the answer to kControlPath + query, e.g. "?getStatus".
  std::string get(const std::string& query);
  std::string post(const std::string& query, const std::string& body);

  // The broker the daemon runs, once port accepts connections; a broker other
  // than `other` when given; -1 on timeout.
  pid_t waitForBroker(int port, std::chrono::milliseconds timeout, pid_t other = -1);
  // Waits up to 30 s until the broker has run longer than the two seconds that
  // make a run good (the one a rollback returns to).
  bool waitForGoodRun();

 private:
  TempDir dir_;
  bool captureSyslog_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support

#endif  // QEV_TESTING_TEST_DAEMON_H_
