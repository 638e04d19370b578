// The built daemon as a process: first start in an empty directory, orderly
// shutdown on SIGTERM and SIGINT with its log lines, and the exit on a serial
// number that can't be read. Syslog is captured by a preloaded library, as no
// syslog daemon runs here.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::daemonCommand;
using testing_support::fileMode;
using testing_support::findProcesses;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeFile;

constexpr char kSerial[] = "ACCC8E0000AB";
constexpr auto kStartTimeout = 30s;
constexpr auto kExitTimeout = 30s;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool emulated() {
  const char* emulator = std::getenv("QEV_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

// True when the process has handlers for both SIGTERM and SIGINT (SigCgt of
// /proc/<pid>/status).
bool catchesTermination(pid_t pid) {
  for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    unsigned long long wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(text)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Each of `lines` appears in `text` as a whole line, in this order.
::testing::AssertionResult linesInOrder(const std::string& text,
                                        const std::vector<std::string>& lines) {
  const std::string padded = "\n" + text;
  size_t from = 0;
  for (const std::string& line : lines) {
    size_t at = padded.find("\n" + line + "\n", from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n"
                                           << text;
    }
    from = at + line.size() + 1;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult exitedWith(int waitStatus, int code) {
  if (waitStatus == -1) return ::testing::AssertionFailure() << "still running";
  if (!WIFEXITED(waitStatus)) {
    return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(waitStatus);
  }
  if (WEXITSTATUS(waitStatus) != code) {
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(waitStatus);
  }
  return ::testing::AssertionSuccess();
}

class DaemonTest : public ::testing::Test {
 protected:
  std::string storePath() const { return dir_->file("parameters"); }
  std::string syslogPath() const { return dir_->file("syslog.txt"); }
  std::string outputPath() const { return dir_->file("output.txt"); }
  std::string configPath() const { return dir_->localdata() + "/mosquitto.conf"; }
  std::string usersPath() const { return dir_->localdata() + "/users.txt"; }

  void writeStore(const std::string& content) { writeFile(storePath(), content); }

  // Options for the daemon: working directory and FastCGI socket in the temporary
  // directory, the parameter store, and the syslog capture.
  ChildProcess::Options options() const {
    ChildProcess::Options o;
    o.workingDirectory = dir_->path();
    o.logPath = outputPath();
    o.env["PARAMETER_STORE"] = storePath();
    o.env["FCGI_SOCKET_NAME"] = dir_->file("fcgi.sock");
    o.env["QEV_SYSLOG_CAPTURE"] = syslogPath();
    const char* preload = std::getenv("LD_PRELOAD");
    o.env["LD_PRELOAD"] = std::string(QEV_SYSLOG_CAPTURE_LIBRARY) +
                          (preload && *preload ? std::string(":") + preload : "");
    // An address-sanitizer build insists on its runtime coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    const char* path = std::getenv("PATH");
    o.env["PATH"] = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/usr/bin";
    return o;
  }

  std::unique_ptr<ChildProcess> start(const ChildProcess::Options& o) {
    return std::make_unique<ChildProcess>(daemonCommand(), o);
  }

  // Until the daemon has its termination handlers: seen directly, or (under an
  // emulator, which catches every signal itself) through the broker it starts
  // after installing them.
  bool waitUntilServing(ChildProcess& daemon) {
    return waitUntil(
        [&] {
          if (!daemon.running()) return true;
          if (!emulated()) return catchesTermination(daemon.pid());
          return !findProcesses("mosquitto", daemon.pid()).empty();
        },
        kStartTimeout) &&
           daemon.running();
  }

  // A configuration file as saveConfig writes it, with the given program debug
  // level, the broker on `port`, and an empty user file.
  void writeConfig(int debugLevel, int port) {
    writeFile(configPath(),
              std::string("# Mosquitto MQTT Broker S/N: ") + kSerial + "\n" +
                  "# Modified: 2024-01-01 00:00:00\n" +
                  "# DEBUG_LEVEL = " + std::to_string(debugLevel) + "\n" +
                  "# MOSQUITTO_DEBUG_LEVEL = 1\n" +
                  "# ----------------------------------------------\n\n" +
                  "per_listener_settings false\n" + "listener " + std::to_string(port) + "\n" +
                  "allow_anonymous false\n" + "password_file localdata/users.txt\n" +
                  "max_packet_size 5000\n" + "memory_limit 25000000\n" + "max_connections 100\n" +
                  "log_type error\n" + "# ----------------------------------------------\n\n");
    writeFile(usersPath(), "");
  }

  void freshDirectory() { dir_ = std::make_unique<TempDir>(); }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

TEST_F(DaemonTest, FirstStartCreatesBothFiles) {
  writeStore(std::string("Properties.System.SerialNumber=") + kSerial + "\n");
  auto daemon = start(options());
  ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->output();

  std::vector<std::string> config = splitLines(readFile(configPath()));
  ASSERT_GE(config.size(), 16u) << readFile(configPath());
  EXPECT_EQ(config[0], std::string("# Mosquitto MQTT Broker S/N: ") + kSerial);
  EXPECT_EQ(config[2], "# DEBUG_LEVEL = 1");
  EXPECT_EQ(config[3], "# MOSQUITTO_DEBUG_LEVEL = 4");
  EXPECT_EQ(config[7], "listener 1883");

  std::vector<std::string> users = splitLines(readFile(usersPath()));
  ASSERT_EQ(users.size(), 1u) << readFile(usersPath());
  EXPECT_EQ(users[0].rfind("axis_mqtt_default:$", 0), 0u) << users[0];
  EXPECT_EQ(fileMode(usersPath()), 0700);

  daemon->signal(SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->wait(kExitTimeout), 0)) << daemon->output();
  EXPECT_TRUE(linesInOrder(daemon->output(), {"No config file - make default"}));
  EXPECT_TRUE(linesInOrder(readFile(syslogPath()),
                           {"openlog|mqttbroker_qev|" + std::to_string(LOG_PID) + "|" +
                                std::to_string(LOG_USER),
                            "6|No config file - make default"}));
}

TEST_F(DaemonTest, OrderlyShutdownLogsAtTheStoredLevel) {
  const struct {
    int signal;
    int level;
  } cases[] = {{SIGTERM, 5}, {SIGINT, 5}, {SIGTERM, 1}, {SIGINT, 1}};
  const std::vector<std::string> shutdownLines = {"Quit main loop", "Exit request",
                                                  "Thread cancel", "Application was stopped."};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " at level " + std::to_string(c.level));
    freshDirectory();
    int port = testing_support::freePort();
    writeConfig(c.level, port);
    writeStore(std::string("Properties.System.SerialNumber=") + kSerial + "\n");

    auto daemon = start(options());
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->output();
    ASSERT_TRUE(testing_support::waitForPort(port, kStartTimeout)) << daemon->output();
    const std::string pidLine = "Start program PID: " + std::to_string(daemon->pid());
    if (c.level == 5) {
      ASSERT_TRUE(waitUntil([&] { return daemon->output().find(pidLine) != std::string::npos; },
                            kStartTimeout));
    }

    daemon->signal(c.signal);
    ASSERT_TRUE(exitedWith(daemon->wait(kExitTimeout), 0)) << daemon->output();
    EXPECT_TRUE(testing_support::waitForPort(port, 10s, false)) << "the broker outlived the daemon";

    const std::string output = daemon->output();
    const std::string syslog = readFile(syslogPath());
    std::vector<std::string> startLines = {"Set sigterm, sigint handler", pidLine, ""};
    if (c.level == 5) {
      std::vector<std::string> all = startLines;
      all.insert(all.end(), shutdownLines.begin(), shutdownLines.end());
      EXPECT_TRUE(linesInOrder(output, all));
      std::vector<std::string> logged;
      for (const std::string& line : all) logged.push_back(line.empty() ? "" : "6|" + line);
      EXPECT_TRUE(linesInOrder(syslog, logged));
    } else {
      startLines.pop_back();
      for (const std::string& line : startLines) {
        EXPECT_EQ(output.find(line), std::string::npos) << line;
        EXPECT_EQ(syslog.find(line), std::string::npos) << line;
      }
      for (const std::string& line : shutdownLines) {
        EXPECT_EQ(output.find(line), std::string::npos) << line;
        EXPECT_EQ(syslog.find(line), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(linesStartingWith(syslog, "3|").empty()) << syslog;
  }
}

TEST_F(DaemonTest, UnreadableSerialNumberExitsWithOneErrorLine) {
  const struct {
    const char* name;
    const char* store;  // nullptr: PARAMETER_STORE unset; "": store file missing
    const char* messagePart;
  } cases[] = {
      {"store unset", nullptr, "PARAMETER_STORE"},
      {"store missing", "", "Properties.System.SerialNumber"},
      {"name missing", "Properties.System.Other=1\n", "Properties.System.SerialNumber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDirectory();
    ChildProcess::Options o = options();
    if (c.store == nullptr) {
      o.env.erase("PARAMETER_STORE");
      o.unsetEnv.push_back("PARAMETER_STORE");
    } else if (*c.store != '\0') {
      writeStore(c.store);
    }

    auto daemon = start(o);
    EXPECT_TRUE(exitedWith(daemon->wait(kExitTimeout), 1)) << daemon->output();

    const std::string syslog = readFile(syslogPath());
    std::vector<std::string> errors = linesStartingWith(syslog, "3|");
    ASSERT_EQ(errors.size(), 1u) << syslog;
    EXPECT_NE(errors[0].find(c.messagePart), std::string::npos) << errors[0];
    if (c.store != nullptr) {
      EXPECT_NE(errors[0].find(storePath()), std::string::npos) << errors[0];
    }
    EXPECT_TRUE(linesStartingWith(syslog, "6|").empty()) << syslog;
    EXPECT_EQ(daemon->output().find(c.messagePart), std::string::npos) << "LOG_ERR only";

    std::string listing;
    ASSERT_EQ(testing_support::runCommand({"ls", "-A", dir_->localdata()}, &listing), 0);
    EXPECT_EQ(listing, "") << "no file may be created";
    EXPECT_EQ(fileMode(dir_->file("fcgi.sock")), -1) << "no thread may start";
  }
}

}  // namespace
