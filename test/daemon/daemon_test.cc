// The built daemon as a process: first start in an empty directory, orderly
// shutdown on SIGTERM and SIGINT with its log lines, and the exit on a serial
// number that can't be read, each with its syslog messages.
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
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BrokerConfig;
using testing_support::brokerConfig;
using testing_support::ChildProcess;
using testing_support::daemonCommand;
using testing_support::emulated;
using testing_support::fileMode;
using testing_support::findProcesses;
using testing_support::readFile;
using testing_support::TestDaemon;
using testing_support::waitUntil;
using testing_support::writeFile;

// The serial goes into the store each TestDaemon gets, and FirstStartCreatesBothFiles expects it
// at the end of the configuration's first line.
constexpr char kSerial[] = "ACCC8E0000AB";
constexpr auto kStartTimeout = 30s;
constexpr auto kExitTimeout = 30s;

// True when the process has handlers for both SIGTERM and SIGINT (SigCgt of
// /proc/<pid>/status).
bool catchesTermination(pid_t pid) {
  // Reads the SigCgt line of /proc/<pid>/status. It is a hex mask in which bit n-1 is set when
  // signal n has a handler. The offset 7 skips "SigCgt:", and strtoull skips the whitespace that
  // follows.
  for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    // On Linux SIGINT is 2 and SIGTERM is 15, so the mask wanted is 0x2 | 0x4000 = 0x4002. Both
    // bits must be set, not just one.
    unsigned long long wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
    return (mask & wanted) == wanted;
  }
  // The result is also false when the file has no SigCgt line, for instance when the process has
  // already gone.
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
  // The leading "\n" lets the first line of `text` match "\n" + line + "\n" like any other line.
  // Every wanted line, the last included, must therefore end with a newline. An empty entry in
  // `lines` matches an empty line.
  const std::string padded = "\n" + text;
  size_t from = 0;
  for (const std::string& line : lines) {
    size_t at = padded.find("\n" + line + "\n", from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n"
                                           << text;
    }
    // `from` now points at the newline that ends the match, so the next search can use it as its
    // leading "\n". For example, in "\nA\nB\n", "A" is found at 0, `from` becomes 2, and "\nB\n"
    // is found at 2.
    from = at + line.size() + 1;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult exitedWith(int waitStatus, int code) {
  // A status of -1 from wait means the process had not ended within the timeout.
  if (waitStatus == -1) return ::testing::AssertionFailure() << "still running";
  if (!WIFEXITED(waitStatus)) {
    return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(waitStatus);
  }
  if (WEXITSTATUS(waitStatus) != code) {
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(waitStatus);
  }
  return ::testing::AssertionSuccess();
}

// Each freshDaemon call replaces daemon_, which destroys the previous TestDaemon. A reference
// taken in an earlier loop pass must not be used after the next call.
class DaemonTest : public ::testing::Test {
 protected:
  // A fresh directory with the serial number in the store, and a configuration
  // file as saveConfig writes it (program debug level `debugLevel`, the broker
  // on `port`, an empty user file), or none when `port` is 0.
  TestDaemon& freshDaemon(int debugLevel = 1, int port = 0) {
    std::string config;
    if (port != 0) {
      BrokerConfig settings;
      settings.listener = std::to_string(port) + " 127.0.0.1";
      settings.debugLevel = debugLevel;
      settings.serial = kSerial;
      config = brokerConfig(settings);
    }
    daemon_ = std::make_unique<TestDaemon>(kSerial, config);
    // The user file is created empty only when a configuration is written. With port 0, the first
    // start creates both files itself.
    if (port != 0) writeFile(daemon_->usersPath(), "");
    daemon_->captureSyslog();
    return *daemon_;
  }

  // Until the daemon has its termination handlers: seen directly, or (under an
  // emulator, which catches every signal itself) through the broker it starts
  // after installing them.
  bool waitUntilHandlingSignals(ChildProcess& daemon) {
    // waitUntil also returns true when the daemon has already exited. The trailing running() check
    // turns that case into a failure.
    return waitUntil(
        [&] {
          if (!daemon.running()) return true;
          if (!emulated()) return catchesTermination(daemon.pid());
          return !findProcesses("mosquitto", daemon.pid()).empty();
        },
        kStartTimeout) &&
           daemon.running();
  }

  std::unique_ptr<TestDaemon> daemon_;
};

TEST_F(DaemonTest, FirstStartCreatesBothFiles) {
  TestDaemon& test = freshDaemon();
  ChildProcess& daemon = test.start();
  const std::string configPath = test.configPath();
  const std::string usersPath = test.usersPath();
  ASSERT_TRUE(waitUntilHandlingSignals(daemon)) << daemon.output();

  std::vector<std::string> config = splitLines(readFile(configPath));
  ASSERT_GE(config.size(), 16u) << readFile(configPath);
  EXPECT_EQ(config[0], std::string("# Mosquitto MQTT Broker S/N: ") + kSerial);
  EXPECT_EQ(config[2], "# DEBUG_LEVEL = 1");
  EXPECT_EQ(config[3], "# MOSQUITTO_DEBUG_LEVEL = 4");
  EXPECT_EQ(config[7], "listener 1883");

  std::vector<std::string> users = splitLines(readFile(usersPath));
  ASSERT_EQ(users.size(), 1u) << readFile(usersPath);
  // rfind with position 0 returns 0 only when the line starts with the prefix. Here that prefix is
  // the default account followed by the start of its hash.
  EXPECT_EQ(users[0].rfind("axis_mqtt_default:$", 0), 0u) << users[0];
  EXPECT_EQ(fileMode(usersPath), 0700);

  daemon.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(daemon.wait(kExitTimeout), 0)) << daemon.output();
  EXPECT_TRUE(linesInOrder(daemon.output(), {"No config file - make default"}));
  // Captured syslog lines read "priority|message", and 6 is LOG_INFO. The openlog line records the
  // ident, the option flags and the facility as numbers.
  EXPECT_TRUE(linesInOrder(test.syslog(),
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
    int port = testing_support::freePort();
    TestDaemon& test = freshDaemon(c.level, port);
    ChildProcess& daemon = test.start();
    ASSERT_TRUE(waitUntilHandlingSignals(daemon)) << daemon.output();
    ASSERT_TRUE(testing_support::waitForPort(port, kStartTimeout)) << daemon.output();
    const std::string pidLine = "Start program PID: " + std::to_string(daemon.pid());
    // The test waits for the PID line before signalling, so the signal cannot race the start-up
    // logging that is checked later.
    if (c.level == 5) {
      ASSERT_TRUE(waitUntil([&] { return daemon.output().find(pidLine) != std::string::npos; },
                            kStartTimeout));
    }

    daemon.signal(c.signal);
    ASSERT_TRUE(exitedWith(daemon.wait(kExitTimeout), 0)) << daemon.output();
    EXPECT_TRUE(testing_support::waitForPort(port, 10s, false)) << "the broker outlived the daemon";

    const std::string output = daemon.output();
    const std::string syslog = test.syslog();
    // The trailing "" requires an empty line right after the PID line. At level 1 it is dropped,
    // because find("") returns 0 and would fail the npos checks.
    std::vector<std::string> startLines = {"Set sigterm, sigint handler", pidLine, ""};
    if (c.level == 5) {
      std::vector<std::string> all = startLines;
      all.insert(all.end(), shutdownLines.begin(), shutdownLines.end());
      EXPECT_TRUE(linesInOrder(output, all));
      std::vector<std::string> logged;
      // The empty line stays empty rather than gaining the "6|" prefix, so syslog must show the
      // same empty line.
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
    // Priority 3 is LOG_ERR. An orderly shutdown must log no errors at all.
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
    TestDaemon& test = freshDaemon();
    ChildProcess::Options o = test.options();
    // The variable is removed from the options' environment and also listed for unsetting in the
    // child.
    if (c.store == nullptr) {
      o.env.erase("PARAMETER_STORE");
      o.unsetEnv.push_back("PARAMETER_STORE");
    } else if (*c.store != '\0') {
      writeFile(test.storePath(), c.store);
    } else {
      unlink(test.storePath().c_str());
    }

    ChildProcess& daemon = test.start(daemonCommand(), o);
    // Exit status 1, rather than a signal or a hang, is the expected outcome for each of the three
    // cases.
    EXPECT_TRUE(exitedWith(daemon.wait(kExitTimeout), 1)) << daemon.output();

    const std::string syslog = test.syslog();
    std::vector<std::string> errors = linesStartingWith(syslog, "3|");
    ASSERT_EQ(errors.size(), 1u) << syslog;
    EXPECT_NE(errors[0].find(c.messagePart), std::string::npos) << errors[0];
    // When the store variable is set, the single error line must name the store's path.
    if (c.store != nullptr) {
      EXPECT_NE(errors[0].find(test.storePath()), std::string::npos) << errors[0];
    }
    EXPECT_TRUE(linesStartingWith(syslog, "6|").empty()) << syslog;
    // The reason appears only in syslog at LOG_ERR and is never echoed to the output.
    EXPECT_EQ(daemon.output().find(c.messagePart), std::string::npos) << "LOG_ERR only";

    std::string listing;
    // `ls -A` prints nothing only when localdata is completely empty. That proves neither the
    // configuration nor the user file was made.
    ASSERT_EQ(testing_support::runCommand({"ls", "-A", test.dir().localdata()}, &listing), 0);
    EXPECT_EQ(listing, "") << "no file may be created";
    // A mode of -1 means the socket file does not exist.
    EXPECT_EQ(fileMode(test.socketPath()), -1) << "no thread may start";
  }
}

}  // namespace
