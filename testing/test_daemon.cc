// The daemon under test in its own directory (see test_daemon.h).
#include "testing/test_daemon.h"

#include <sys/wait.h>

#include <cstdlib>

#include "testing/fcgi_client.h"

namespace testing_support {

// Every other field keeps its BrokerConfig default, so the password file is the relative
// localdata/users.txt, resolved against the working directory that options() gives the daemon.
std::string localBrokerConfig(int port) {
  BrokerConfig config;
  config.listener = std::to_string(port) + " 127.0.0.1";
  return brokerConfig(config);
}

TestDaemon::TestDaemon(const std::string& serial, const std::string& config) {
  writeFile(storePath(), "Properties.System.SerialNumber=" + serial + "\n");
  // The store is always written and the configuration only when given, so an empty `config` leaves
  // configPath() absent.
  if (!config.empty()) writeFile(configPath(), config);
}

TestDaemon::~TestDaemon() {
  if (process_) stop();
}

// -c replaces any existing file with one holding only this account, and -b takes the password from
// the command line.
bool TestDaemon::createUserFile(const std::string& user, const std::string& password) {
  int status = runCommand({"mosquitto_passwd", "-c", "-b", usersPath(), user, password});
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildProcess::Options TestDaemon::options() const {
  ChildProcess::Options options;
  options.workingDirectory = dir_.path();
  options.logPath = dir_.file("daemon.log");
  options.env["PARAMETER_STORE"] = storePath();
  options.env["FCGI_SOCKET_NAME"] = socketPath();
  const char* path = std::getenv("PATH");
  // The fallback covers a test run whose own PATH is unset.
  options.env["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin";
  if (captureSyslog_) {
    options.env["QEV_SYSLOG_CAPTURE"] = dir_.file("syslog.txt");
    const char* preload = std::getenv("LD_PRELOAD");
    // The capture library comes first, and any preload already set is kept after a colon.
    options.env["LD_PRELOAD"] = std::string(QEV_SYSLOG_CAPTURE_LIBRARY) +
                                (preload && *preload ? std::string(":") + preload : "");
    // An address-sanitizer build insists on its runtime coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing options stay in front: "halt_on_error=1" becomes
    // "halt_on_error=1:verify_asan_link_order=0".
    options.env["ASAN_OPTIONS"] =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  }
  return options;
}

ChildProcess& TestDaemon::start() { return start(daemonCommand(), options()); }

ChildProcess& TestDaemon::start(const std::vector<std::string>& command,
                                const ChildProcess::Options& options) {
  // The new child is forked before the assignment destroys the old ChildProcess, so an earlier
  // daemon still running is killed only after its successor has started.
  process_ = std::make_unique<ChildProcess>(command, options);
  return *process_;
}

int TestDaemon::stop(int sig) {
  // Dereferences process_ without a check, so start() must have been called first.
  process_->signal(sig);
  return process_->wait(std::chrono::seconds(30));
}

// Every start logs to the same file with O_APPEND, so this holds the output of all starts in
// order.
std::string TestDaemon::output() const { return readFile(dir_.file("daemon.log")); }

std::string TestDaemon::syslog() const { return readFile(dir_.file("syslog.txt")); }

bool TestDaemon::waitUntilServing() {
  // waitUntil repeats the request every 20 ms until one completes or 30 s pass.
  return waitUntil([this] { return fcgiGet(socketPath(), kControlPath).completed; },
                   std::chrono::seconds(30));
}

std::string TestDaemon::get(const std::string& query) {
  // For example get("?getStatus") asks for "/local/mqttbroker_qev/control.cgi?getStatus".
  return fcgiBody(fcgiGet(socketPath(), kControlPath + query));
}

std::string TestDaemon::post(const std::string& query, const std::string& body) {
  return fcgiBody(fcgiPost(socketPath(), kControlPath + query, body));
}

pid_t TestDaemon::waitForBroker(int port, std::chrono::milliseconds timeout, pid_t other) {
  pid_t broker = -1;
  bool up = waitUntil(
      [&] {
        // Only mosquitto processes whose parent is the daemon count, and exactly one must exist;
        // two, such as an old broker still exiting beside a new one, give -1 and another poll.
        std::vector<pid_t> found = findProcesses("mosquitto", process_->pid());
        broker = found.size() == 1 ? found[0] : -1;
        return broker > 0 && broker != other && portAccepts(port);
      },
      timeout);
  return up ? broker : -1;
}

bool TestDaemon::waitForGoodRun() {
  // A missing element reads as "<missing>", whose atoi is 0, so the wait goes on until uptime_s
  // reports at least 3.
  return waitUntil(
      [&] { return std::atoi(element(get("?getBrokerXML"), "uptime_s").c_str()) >= 3; },
      std::chrono::seconds(30));
}

}  // namespace testing_support
