// The daemon under test in its own directory (see test_daemon.h).
#include "testing/test_daemon.h"

#include <sys/wait.h>

#include <cstdlib>

#include "testing/fcgi_client.h"

namespace testing_support {

std::string localBrokerConfig(int port) {
  return "# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 1\nlistener " + std::to_string(port) +
         " 127.0.0.1\nallow_anonymous false\npassword_file localdata/users.txt\nlog_type error\n";
}

TestDaemon::TestDaemon(const std::string& serial, const std::string& config) {
  writeFile(dir_.file("parameters"), "Properties.System.SerialNumber=" + serial + "\n");
  writeFile(configPath(), config);
}

TestDaemon::~TestDaemon() {
  if (process_) stop();
}

bool TestDaemon::createUserFile(const std::string& user, const std::string& password) {
  int status = runCommand({"mosquitto_passwd", "-c", "-b", usersPath(), user, password});
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildProcess::Options TestDaemon::options() const {
  ChildProcess::Options options;
  options.workingDirectory = dir_.path();
  options.logPath = dir_.file("daemon.log");
  options.env["PARAMETER_STORE"] = dir_.file("parameters");
  options.env["FCGI_SOCKET_NAME"] = socketPath();
  const char* path = std::getenv("PATH");
  options.env["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin";
  return options;
}

ChildProcess& TestDaemon::start() { return start(daemonCommand(), options()); }

ChildProcess& TestDaemon::start(const std::vector<std::string>& command,
                                const ChildProcess::Options& options) {
  process_ = std::make_unique<ChildProcess>(command, options);
  return *process_;
}

int TestDaemon::stop(int sig) {
  process_->signal(sig);
  return process_->wait(std::chrono::seconds(30));
}

std::string TestDaemon::output() const { return readFile(dir_.file("daemon.log")); }

bool TestDaemon::waitUntilServing() {
  return waitUntil([this] { return fcgiGet(socketPath(), kControlPath).completed; },
                   std::chrono::seconds(30));
}

std::string TestDaemon::get(const std::string& query) {
  return fcgiBody(fcgiGet(socketPath(), kControlPath + query));
}

std::string TestDaemon::post(const std::string& query, const std::string& body) {
  return fcgiBody(fcgiPost(socketPath(), kControlPath + query, body));
}

pid_t TestDaemon::waitForBroker(int port, std::chrono::milliseconds timeout, pid_t other) {
  pid_t broker = -1;
  bool up = waitUntil(
      [&] {
        std::vector<pid_t> found = findProcesses("mosquitto", process_->pid());
        broker = found.size() == 1 ? found[0] : -1;
        return broker > 0 && broker != other && portAccepts(port);
      },
      timeout);
  return up ? broker : -1;
}

}  // namespace testing_support
