// The broker as the operator sees it through the running daemon: an honest
// status, its health and log, account changes in force without a restart while
// clients stay connected, and a configuration the broker rejects rolled back.
// Real mosquitto, real MQTT clients (mosquitto_pub, mosquitto_sub).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "testing/held_port.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"

namespace {

using namespace std::chrono_literals;
using testing_support::element;
using testing_support::ChildProcess;
using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::mqttConnects;
using testing_support::readFile;
using testing_support::TestDaemon;
using testing_support::waitUntil;

// One element's text of an XML answer ("" when missing).

class LiveBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  }

  // Starts the daemon and waits for its broker on port_.
  pid_t startServing() {
    daemon_.start();
    EXPECT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    return daemon_.waitForBroker(port_, 30s);
  }

  std::string broker() { return daemon_.get("?getBrokerXML"); }

  // A subscriber of the account on topic "live/#", printing what it receives.
  std::unique_ptr<ChildProcess> subscribe(const std::string& user, const std::string& password,
                                          const std::string& name) {
    ChildProcess::Options options;
    options.logPath = daemon_.dir().file(name + ".log");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_),
                                 "-u", user, "-P", password, "-i", name, "-t", "live/#", "-v"},
        options);
  }

  bool publishes(const std::string& user, const std::string& password, const std::string& text) {
    int status = testing_support::runCommand(
        {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P",
         password, "-t", "live/" + user, "-m", text, "-q", "1"});
    return status == 0;
  }

  // Subscribed: the broker counts its connection.
  bool connectionsAtLeast(int count) {
    return std::stoi("0" + element(broker(), "connections")) >= count;
  }

  // Waits until the broker has run longer than the two seconds that make a
  // run good.
  bool ranAWhile() {
    return daemon_.waitForGoodRun();
  }

  int port_ = testing_support::freePort();
  TestDaemon daemon_{"ACCC8E00C0DE", testing_support::localBrokerConfig(port_)};
};

TEST_F(LiveBrokerTest, HealthOfARunningBroker) {
  pid_t pid = startServing();
  ASSERT_GT(pid, 0) << daemon_.output();
  auto subscriber = subscribe("probe", "probe pw", "watcher");
  ASSERT_TRUE(waitUntil([&] { return connectionsAtLeast(1); }, 30s)) << broker();

  const std::string xml = broker();
  const std::regex shape(
      "<response>\n<state>running</state><pid>" + std::to_string(pid) +
      "</pid><uptime_s>\\d+</uptime_s><starts>1</starts><last_exit></last_exit>"
      "<next_start_ms>0</next_start_ms><connections>1</connections><rss_kb>[1-9]\\d*</rss_kb>"
      "<rolled_back>false</rolled_back><error></error><error_at>0</error_at></response>\n");
  EXPECT_TRUE(std::regex_match(xml, shape)) << xml;
  EXPECT_EQ(daemon_.get("?getStatus"), "Running");

  // The log holds what the broker wrote, with the line ends of the downloads.
  ASSERT_TRUE(publishes("probe", "probe pw", "hello"));
  const std::string log = daemon_.get("?getBrokerLog");
  EXPECT_TRUE(std::regex_match(log, std::regex("([^\r\n]*\r\n)*"))) << log;
  // ... and the daemon's own output still carries the broker's lines.
  EXPECT_EQ(daemon_.get("?mqtt_stop"), "<response>OK</response>");
  const std::string stopped = broker();
  EXPECT_EQ(element(stopped, "state"), "stopped");
  EXPECT_EQ(element(stopped, "pid"), "-1");
  EXPECT_EQ(element(stopped, "connections"), "0");
  EXPECT_EQ(element(stopped, "last_exit"), "exit status 0");
}

TEST_F(LiveBrokerTest, CrashLoopIsReportedAsStoppedWithTheBrokersError) {
  // The daemon starts on a file the broker refuses: nothing to roll back to.
  const std::string bad = testing_support::localBrokerConfig(port_) + "no_such_directive on\n";
  testing_support::writeFile(daemon_.configPath(), bad);
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();

  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string xml = broker();
        return element(xml, "state") == "waiting" && std::stoi("0" + element(xml, "starts")) >= 2;
      },
      30s))
      << broker();
  const std::string xml = broker();
  EXPECT_EQ(element(xml, "last_exit"), "exit status 3");
  EXPECT_EQ(element(xml, "error"), "Error: Unknown configuration variable \"no_such_directive\".")
      << xml;
  EXPECT_EQ(element(xml, "rolled_back"), "false");
  EXPECT_EQ(element(xml, "pid"), "-1");
  EXPECT_EQ(daemon_.get("?getStatus"), "Stopped");
  EXPECT_NE(daemon_.get("?getStatusXML").find("<mqttStatus>Stopped</mqttStatus>"), std::string::npos);
  EXPECT_NE(daemon_.get("?getBrokerLog").find("Unknown configuration variable \"no_such_directive\".\r\n"),
            std::string::npos);
  // Only the permission file's line was added at the start.
  std::string expected = bad;
  expected.insert(expected.find("\n", expected.find("password_file ")) + 1,
                  "acl_file localdata/acl.txt\n");
  EXPECT_EQ(readFile(daemon_.configPath()), expected) << "rolled back to nothing";
  EXPECT_NE(daemon_.output().find("Unknown configuration variable"), std::string::npos)
      << "the broker's lines no longer reach the daemon's output";
}

TEST_F(LiveBrokerTest, AccountChangesAreInForceWhileClientsStayConnected) {
  pid_t pid = startServing();
  ASSERT_GT(pid, 0) << daemon_.output();
  auto subscriber = subscribe("probe", "probe pw", "watcher");
  ASSERT_TRUE(waitUntil([&] { return connectionsAtLeast(1); }, 30s)) << broker();
  auto received = [&](const std::string& line) {
    return waitUntil([&] { return subscriber->output().find(line) != std::string::npos; }, 30s);
  };

  // New account: publishes at once, seen by the subscriber already connected.
  daemon_.get("?addUser=carol:first");
  ASSERT_TRUE(waitUntil([&] { return publishes("carol", "first", "one"); }, 30s)) << broker();
  EXPECT_TRUE(received("live/carol one")) << subscriber->output();

  // Changed password: the new one in force, the old one refused.
  daemon_.get("?passUser=carol:second");
  ASSERT_TRUE(waitUntil([&] { return publishes("carol", "second", "two"); }, 30s));
  EXPECT_FALSE(mqttConnects(port_, "carol", "first"));
  EXPECT_TRUE(received("live/carol two"));

  // Deleted account: its open connection is closed, a new one refused.
  auto carol = subscribe("carol", "second", "carol");
  ASSERT_TRUE(waitUntil([&] { return connectionsAtLeast(2); }, 30s)) << broker();
  daemon_.get("?deleteUser=carol");
  EXPECT_TRUE(waitUntil([&] { return !mqttConnects(port_, "carol", "second"); }, 30s));
  EXPECT_TRUE(waitUntil([&] { return !connectionsAtLeast(2); }, 30s)) << broker();

  // An uploaded user file, the same way (hashed as the tool hashes).
  const std::string extra = daemon_.dir().file("extra.txt");
  testing_support::writeFile(extra, "dave:plain\n");
  ASSERT_EQ(testing_support::runCommand({"mosquitto_passwd", "-U", extra}), 0);
  std::string users = readFile(daemon_.usersPath()) + readFile(extra);
  EXPECT_EQ(daemon_.post("?uploadUsersBase64", escapePlus(dataUri(users))),
            "<response>true</response>");
  EXPECT_TRUE(waitUntil([&] { return publishes("dave", "plain", "three"); }, 30s));

  // All on the first broker, no restart asked for, the subscriber never dropped.
  EXPECT_TRUE(received("live/dave three"));
  EXPECT_TRUE(subscriber->running());
  EXPECT_EQ(element(broker(), "pid"), std::to_string(pid));
  EXPECT_EQ(element(broker(), "starts"), "1");
  EXPECT_NE(daemon_.get("?getConfigXML").find("<restart_required>false</restart_required>"),
            std::string::npos);
}

TEST_F(LiveBrokerTest, SavedSettingsAReloadTakesAreInForceWhileClientsStay) {
  pid_t pid = startServing();
  ASSERT_GT(pid, 0) << daemon_.output();
  auto subscriber = subscribe("probe", "probe pw", "watcher");
  ASSERT_TRUE(waitUntil([&] { return connectionsAtLeast(1); }, 30s)) << broker();
  auto restartRequired = [&] { return element(daemon_.get("?getConfigXML"), "restart_required"); };
  ASSERT_FALSE(mqttConnects(port_, "", ""));

  // Taken by a reload: in force at the save, on the same broker.
  EXPECT_EQ(daemon_.get("?max_connections=5&allow_anonymous=true&saveConfig"),
            "<response>OK</response><response>OK</response><response>OK</response>");
  EXPECT_EQ(restartRequired(), "false");
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, "", ""); }, 30s)) << broker();
  ASSERT_TRUE(publishes("probe", "probe pw", "after"));
  EXPECT_TRUE(waitUntil(
      [&] { return subscriber->output().find("live/probe after") != std::string::npos; }, 30s))
      << subscriber->output();
  EXPECT_TRUE(subscriber->running());
  EXPECT_EQ(element(broker(), "pid"), std::to_string(pid));
  EXPECT_EQ(element(broker(), "starts"), "1");

  // per_listener_settings waits for a start without a notice; a reload with
  // it would leave the broker refusing every client, so none is made.
  EXPECT_EQ(daemon_.get("?per_listener_settings=1&saveConfig"),
            "<response>OK</response><response>OK</response>");
  EXPECT_EQ(restartRequired(), "false");
  EXPECT_TRUE(publishes("probe", "probe pw", "still"));
  EXPECT_TRUE(mqttConnects(port_, "", ""));
  // ... and holds back what a reload would take: that needs the restart now.
  EXPECT_EQ(daemon_.get("?max_connections=6&saveConfig"),
            "<response>OK</response><response>OK</response>");
  EXPECT_EQ(restartRequired(), "true");
  EXPECT_TRUE(publishes("probe", "probe pw", "again"));
  // An account change is not reloaded either while that waits: the broker
  // keeps serving, the account comes with the restart.
  daemon_.get("?addUser=frank:pw");
  EXPECT_TRUE(publishes("probe", "probe pw", "served"));
  EXPECT_TRUE(subscriber->running());
  EXPECT_EQ(element(broker(), "pid"), std::to_string(pid));
  EXPECT_EQ(daemon_.get("?mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  EXPECT_TRUE(publishes("frank", "pw", "restarted"));
  EXPECT_TRUE(mqttConnects(port_, "", ""));
  EXPECT_EQ(restartRequired(), "false");
}

TEST_F(LiveBrokerTest, SavedChangeAReloadIgnoresAsksForARestart) {
  pid_t pid = startServing();
  ASSERT_GT(pid, 0) << daemon_.output();
  const int other = testing_support::freePort();
  EXPECT_EQ(daemon_.get("?listener=" + std::to_string(other) + "&saveConfig"),
            "<response>OK</response><response>OK</response>");
  EXPECT_EQ(element(daemon_.get("?getConfigXML"), "restart_required"), "true");
  EXPECT_EQ(element(daemon_.get("?getStatusXML"), "restart_required"), "true");
  EXPECT_TRUE(publishes("probe", "probe pw", "old port"));
  EXPECT_FALSE(testing_support::portAccepts(other));
  EXPECT_EQ(element(broker(), "pid"), std::to_string(pid));

  // The restart brings it, and clears the notice.
  EXPECT_EQ(daemon_.get("?mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  EXPECT_TRUE(testing_support::waitForPort(other, 30s));
  EXPECT_EQ(element(daemon_.get("?getConfigXML"), "restart_required"), "false");
}

TEST_F(LiveBrokerTest, RefusedReloadAsksForARestartAndKeepsTheError) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  // A file the broker would refuse, placed behind the daemon's back (an
  // upload would ask for a restart by itself).
  testing_support::writeFile(daemon_.configPath(),
                             testing_support::localBrokerConfig(port_) + "bogus_directive 1\n");
  daemon_.get("?addUser=erin:pw");
  ASSERT_TRUE(waitUntil(
      [&] {
        return daemon_.get("?getConfigXML").find("<restart_required>true</restart_required>") !=
               std::string::npos;
      },
      30s))
      << daemon_.output();
  EXPECT_NE(element(broker(), "error").find("Unknown configuration variable"), std::string::npos);
  EXPECT_EQ(element(broker(), "state"), "running") << "the broker keeps what it had";
}

TEST_F(LiveBrokerTest, RejectedUploadIsRolledBack) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_TRUE(ranAWhile());
  const std::string good = readFile(daemon_.configPath());
  const std::string bad = good + "unknown_thing yes\n";
  ASSERT_EQ(daemon_.post("?uploadConfigBase64", escapePlus(dataUri(bad))),
            "<response>true</response>");
  ASSERT_EQ(daemon_.get("?mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response>");

  ASSERT_TRUE(waitUntil([&] { return element(broker(), "rolled_back") == "true"; }, 30s))
      << daemon_.output();
  EXPECT_EQ(readFile(daemon_.configPath()), good);
  EXPECT_NE(element(broker(), "error").find("Unknown configuration variable \"unknown_thing\""),
            std::string::npos)
      << broker();
  ASSERT_TRUE(waitUntil([&] { return element(broker(), "state") == "running"; }, 30s));
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, "probe", "probe pw"); }, 30s));
  EXPECT_NE(daemon_.output().find("rejected the configuration (Error: Unknown configuration variable"),
            std::string::npos)
      << daemon_.output();

  // The notice stays until the next start.
  ASSERT_EQ(daemon_.get("?mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response>");
  EXPECT_EQ(element(broker(), "rolled_back"), "false");
  EXPECT_EQ(element(broker(), "error"), "");
}

TEST_F(LiveBrokerTest, ListenerPortInUseIsRolledBack) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_TRUE(ranAWhile());
  const std::string good = readFile(daemon_.configPath());
  const int taken = testing_support::freePort();
  testing_support::HeldPort holder(taken);
  ASSERT_TRUE(holder.held());

  ASSERT_EQ(daemon_.get("?listener=" + std::to_string(taken) + "&saveConfig"),
            "<response>OK</response><response>OK</response>");
  ASSERT_EQ(daemon_.get("?mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response>");

  ASSERT_TRUE(waitUntil([&] { return element(broker(), "rolled_back") == "true"; }, 30s))
      << daemon_.output();
  EXPECT_EQ(readFile(daemon_.configPath()), good);
  EXPECT_NE(element(broker(), "error").find("Address already in use"), std::string::npos)
      << broker();
  // The settings are read back from the restored file.
  EXPECT_NE(daemon_.get("?getConfigXML").find("<listener>" + std::to_string(port_) + "</listener>"),
            std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, "probe", "probe pw"); }, 30s));
}

// A stop proves nothing about the file a run started on: only a run of the
// whole window that did not refuse its file is one to return to.
TEST_F(LiveBrokerTest, StopsAndStartsOnARejectedUploadStillRollBack) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_TRUE(ranAWhile());
  const std::string good = readFile(daemon_.configPath());
  ASSERT_EQ(daemon_.post("?uploadConfigBase64", escapePlus(dataUri(good + "unknown_thing yes\n"))),
            "<response>true</response>");
  ASSERT_EQ(daemon_.get("?mqtt_stop=&mqtt_start=&mqtt_stop=&mqtt_start="),
            "<response>OK</response><response>OK</response><response>OK</response>"
            "<response>OK</response>");

  // mqtt_start answers once the broker has ended, so the rollback may come
  // before a later start, which then clears its notice: what counts is that
  // the good file is back and the broker runs on it.
  ASSERT_TRUE(waitUntil(
      [&] {
        return readFile(daemon_.configPath()) == good && element(broker(), "state") == "running";
      },
      30s))
      << broker() << daemon_.output();
  EXPECT_NE(daemon_.output().find("previous configuration restored"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, "probe", "probe pw"); }, 30s));
}

// At the default broker level the file asks for no error lines, and the
// broker ends with status 1 and nothing more: the daemon finds the port taken
// itself, and leaves the file as it was.
TEST_F(LiveBrokerTest, TakenPortAtTheDefaultLevelIsNamed) {
  testing_support::BrokerConfig config;
  config.listener = std::to_string(port_) + " 127.0.0.1";
  config.brokerDebugLevel = 4;
  config.logType = "information";
  const std::string text = testing_support::brokerConfig(config);
  testing_support::writeFile(daemon_.configPath(), text);
  testing_support::HeldPort holder(port_);
  ASSERT_TRUE(holder.held());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
  // As the daemon left it at start (which names the permission file in it).
  const std::string started = readFile(daemon_.configPath());
  ASSERT_NE(started.find(text.substr(0, text.find("password_file"))), std::string::npos);

  std::string xml;
  EXPECT_TRUE(waitUntil(
      [&] {
        xml = broker();
        return element(xml, "error") ==
                   "Error: Address already in use (port " + std::to_string(port_) + ")" &&
               element(xml, "last_exit") == "exit status 1";
      },
      30s))
      << xml << daemon_.output();
  EXPECT_GT(std::atoll(element(xml, "error_at").c_str()), 1600000000) << xml;
  EXPECT_EQ(readFile(daemon_.configPath()), started);
}

// An error explains the run it came from: once the port is free and a broker
// has run a while, the broker's error is gone without a start by the operator.
TEST_F(LiveBrokerTest, ErrorOfAnEarlierRunIsGoneOnceTheBrokerRuns) {
  {
    testing_support::HeldPort holder(port_);
    ASSERT_TRUE(holder.held());
    daemon_.start();
    ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    ASSERT_TRUE(waitUntil(
        [&] { return element(broker(), "error").find("Address already in use") != std::string::npos; },
        30s))
        << broker();
  }
  ASSERT_GT(daemon_.waitForBroker(port_, 30s), 0) << daemon_.output();
  ASSERT_TRUE(ranAWhile()) << broker();
  const std::string xml = broker();
  EXPECT_EQ(element(xml, "state"), "running") << xml;
  EXPECT_EQ(element(xml, "error"), "") << xml;
  EXPECT_EQ(element(xml, "error_at"), "0") << xml;
}

// When the last good file fails too (its port taken by another program), there
// is nothing to roll back to: no notice, the file untouched, and the runner
// backs off instead of starting the broker again at once.
TEST_F(LiveBrokerTest, FailingLastGoodFileIsLeftAloneAndBacksOff) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_TRUE(ranAWhile());
  ASSERT_EQ(daemon_.get("?mqtt_stop"), "<response>OK</response>");
  ASSERT_TRUE(testing_support::waitForPort(port_, 30s, false));
  testing_support::HeldPort holder(port_);
  ASSERT_TRUE(holder.held());
  const std::string good = readFile(daemon_.configPath());
  struct stat before;
  ASSERT_EQ(stat(daemon_.configPath().c_str(), &before), 0);

  ASSERT_EQ(daemon_.get("?mqtt_start"), "<response>OK</response>");
  ASSERT_TRUE(waitUntil([&] { return std::atoi(element(broker(), "starts").c_str()) >= 4; }, 30s))
      << broker();
  // Pauses of 250, 500, 1000, 2000 ms: some eight starts in the next three
  // seconds at most, where starting again at once makes hundreds.
  const int starts = std::atoi(element(broker(), "starts").c_str());
  struct timespec pause = {3, 0};
  nanosleep(&pause, nullptr);
  const std::string xml = broker();
  EXPECT_LE(std::atoi(element(xml, "starts").c_str()), starts + 8) << xml;
  EXPECT_EQ(element(xml, "rolled_back"), "false");
  EXPECT_NE(element(xml, "error").find("Address already in use"), std::string::npos) << xml;
  struct stat after;
  ASSERT_EQ(stat(daemon_.configPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
  EXPECT_EQ(readFile(daemon_.configPath()), good);
  EXPECT_EQ(daemon_.output().find("previous configuration restored"), std::string::npos);
}

// The broker's error line echoes the file; the answer stays well-formed XML
// with the text shown as text.
TEST_F(LiveBrokerTest, BrokersErrorIsEscaped) {
  const struct {
    const char* directive;
    const char* shown;
  } cases[] = {
      {"<b>inj</b>&amp;", "&lt;b&gt;inj&lt;/b&gt;&amp;amp;"},
      {"<img", "&lt;img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    testing_support::writeFile(daemon_.configPath(),
                               testing_support::localBrokerConfig(port_) + c.directive + " on\n");
    daemon_.start();
    ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    std::string xml;
    ASSERT_TRUE(waitUntil(
        [&] {
          xml = broker();
          return !element(xml, "error").empty();
        },
        30s))
        << xml;
    EXPECT_TRUE(std::regex_match(xml, std::regex("<response>\n(<[a-z_]+>[^<>]*</[a-z_]+>)+</response>\n")))
        << xml;
    EXPECT_NE(element(xml, "error").find(c.shown), std::string::npos) << xml;
    daemon_.stop();
  }
}

}  // namespace
