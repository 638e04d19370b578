// Topic permissions through the running daemon, proven by real clients
// (mosquitto_pub, mosquitto_sub) on the real broker: what a restricted account
// may publish and receive, anonymous rules, a change in force for the next
// message with the clients still connected, the rules of a deleted account,
// the full access of existing accounts after the upgrade, and refused rules
// that leave the file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"

namespace {

using namespace std::chrono_literals;
using testing_support::element;
using testing_support::ChildProcess;
using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TestDaemon;
using testing_support::waitUntil;


// Percent-encodes a query value, so rules keep their spaces, "#", "+" and line ends.
std::string encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '/' || c == ':' || c == '-' || c == '_' || c == '.' || c == '$') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char kFull[] =
    "<rule>readwrite #</rule><rule>read $SYS/#</rule>";

class AccessTest : public ::testing::Test {
 protected:
  // Accounts of the camera before the upgrade: every one with its own password.
  static constexpr const char* kAccounts[] = {"watch", "cam", "viewer", "carver", "own"};

  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    std::string config = testing_support::localBrokerConfig(port_);
    config.replace(config.find("allow_anonymous false"), 21, "allow_anonymous true");
    testing_support::writeFile(daemon_.configPath(), config);
    ASSERT_TRUE(daemon_.createUserFile("watch", password("watch")));
    for (const char* name : kAccounts) {
      ASSERT_EQ(runCommand({"mosquitto_passwd", "-b", daemon_.usersPath(), name, password(name)}), 0);
    }
  }

  static std::string password(const std::string& name) { return name + " pw"; }
  std::string aclPath() const { return daemon_.dir().localdata() + "/acl.txt"; }

  pid_t startServing() {
    daemon_.start();
    EXPECT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    return daemon_.waitForBroker(port_, 30s);
  }

  std::vector<std::string> clientArgs(const char* program, const std::string& user,
                                      const std::string& id) {
    std::vector<std::string> argv = {program, "-h", "127.0.0.1", "-p", std::to_string(port_),
                                     "-i", id};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password(user)});
    return argv;
  }

  // A client of the account (anonymous for "") subscribed to "#", printing
  // "topic message" lines. Should the broker drop it, its will reaches
  // "camera/will/ID", which every subscriber here may read.
  std::unique_ptr<ChildProcess> subscribe(const std::string& user) {
    ChildProcess::Options options;
    options.logPath = daemon_.dir().file("sub-" + user + ".log");
    std::vector<std::string> argv = clientArgs("mosquitto_sub", user, "sub-" + user);
    argv.insert(argv.end(), {"-t", "#", "-v", "--will-topic", "camera/will/sub-" + user,
                             "--will-payload", "dropped"});
    return std::make_unique<ChildProcess>(argv, options);
  }

  // One message, QoS 1: the broker has dealt with it when this returns.
  void publish(const std::string& user, const std::string& topic, const std::string& text) {
    std::vector<std::string> argv = clientArgs("mosquitto_pub", user, "pub-" + user);
    argv.insert(argv.end(), {"-t", topic, "-m", text, "-q", "1"});
    std::string output;
    EXPECT_EQ(runCommand(argv, &output), 0) << output;
  }

  // Publishes markers until every subscriber has one: all it received before
  // is in its output. Markers go to "camera/marker", which every subscriber
  // here may read.
  void settle(const std::vector<ChildProcess*>& subscribers) {
    const std::string marker = "marker" + std::to_string(++markers_);
    ASSERT_TRUE(waitUntil(
        [&] {
          publish("watch", "camera/marker", marker);
          for (ChildProcess* subscriber : subscribers) {
            if (subscriber->output().find("camera/marker " + marker) == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        30s))
        << daemon_.output();
  }

  std::string set(const std::string& key, const std::string& value) {
    return daemon_.get("?" + key + "=" + encoded(value));
  }

  int port_ = testing_support::freePort();
  TestDaemon daemon_{"ACCC8E00AC1E", ""};
  int markers_ = 0;
};

// The rules of each account, then one message per row: its publisher, its
// topic, and whether the full-access subscriber ("watch") or the restricted
// one ("viewer", read camera/# only) on "#" gets it.
TEST_F(AccessTest, RestrictedAccountsReadAndWriteOnlyTheirTopics) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  const struct {
    const char* key;
    const char* value;
  } rules[] = {
      {"setAccess", "cam:write camera/1/#"},
      {"setAccess", "viewer:read camera/#"},
      {"setAccess", "carver:readwrite site/#\ndeny site/secret/#"},
      {"setAccess", "own:readwrite home/%u/#"},
      {"setAnonymousAccess", "write public/#\nread camera/#"},
  };
  for (const auto& rule : rules) {
    ASSERT_EQ(set(rule.key, rule.value).rfind("<access>", 0), 0u) << rule.value;
  }
  auto watch = subscribe("watch");
  auto viewer = subscribe("viewer");
  settle({watch.get(), viewer.get()});

  const struct {
    const char* name;
    const char* publisher;  // "" anonymous
    const char* topic;
    ChildProcess* subscriber;
    bool delivered;
  } cases[] = {
      {"inside the write rule", "cam", "camera/1/state", watch.get(), true},
      {"beside the write rule", "cam", "camera/2/state", watch.get(), false},
      {"elsewhere", "cam", "lights/on", watch.get(), false},
      {"a reader of the topic gets it", "cam", "camera/1/self", viewer.get(), true},
      {"read only: no write", "viewer", "camera/1/x", watch.get(), false},
      {"read rule lets it in", "watch", "camera/9/y", viewer.get(), true},
      {"no read rule keeps it out", "watch", "lights/off", viewer.get(), false},
      {"inside the wider rule", "carver", "site/a", watch.get(), true},
      {"deny carves out", "carver", "site/secret/a", watch.get(), false},
      {"%u is the account's own name", "own", "home/own/x", watch.get(), true},
      {"%u is no other name", "own", "home/cam/x", watch.get(), false},
      {"anonymous inside its rules", "", "public/a", watch.get(), true},
      {"anonymous outside its rules", "", "lights/anon", watch.get(), false},
      {"anonymous rules bind no account", "cam", "public/b", watch.get(), false},
      {"an account without rules keeps everything", "watch", "lights/watch", watch.get(), true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "m" + std::to_string(++number);
    publish(c.publisher, c.topic, text);
    settle({watch.get(), viewer.get()});
    const bool got = c.subscriber->output().find(std::string(c.topic) + " " + text) != std::string::npos;
    EXPECT_EQ(got, c.delivered) << c.subscriber->output();
  }
}

TEST_F(AccessTest, ChangeIsInForceForTheNextMessageWithClientsConnected) {
  const pid_t pid = startServing();
  ASSERT_GT(pid, 0) << daemon_.output();
  ASSERT_EQ(set("setAccess", "cam:write camera/1/#").rfind("<access>", 0), 0u);
  ASSERT_EQ(set("setAccess", "viewer:read camera/#").rfind("<access>", 0), 0u);
  auto watch = subscribe("watch");
  auto viewer = subscribe("viewer");
  // A publisher that stays connected, sending each line it reads as a message.
  const std::string fifo = daemon_.dir().file("lines");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess::Options options;
  options.logPath = daemon_.dir().file("pub.log");
  std::string command;
  for (const std::string& word : clientArgs("mosquitto_pub", "cam", "pub-live")) {
    command += "'" + word + "' ";
  }
  ChildProcess cam({"sh", "-c", "exec " + command +
                                     "--will-topic camera/will/pub-live --will-payload dropped "
                                     "-q 1 -t news/cam -l < '" + fifo + "'"},
                   options);
  int lines = -1;  // opens once the publisher reads the other end
  ASSERT_TRUE(waitUntil([&] { return (lines = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                        30s));
  ASSERT_EQ(fcntl(lines, F_SETFL, 0), 0);
  auto send = [&](const std::string& line) {
    ASSERT_EQ(write(lines, (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
  };
  settle({watch.get(), viewer.get()});

  send("before");
  publish("watch", "news/watch", "before");
  settle({watch.get(), viewer.get()});
  EXPECT_EQ(watch->output().find("news/cam before"), std::string::npos) << watch->output();
  EXPECT_EQ(viewer->output().find("news/watch before"), std::string::npos) << viewer->output();

  ASSERT_EQ(set("setAccess", "cam:write camera/1/#\nwrite news/#").rfind("<access>", 0), 0u);
  ASSERT_EQ(set("setAccess", "viewer:read camera/#\nread news/#").rfind("<access>", 0), 0u);
  send("after");
  publish("watch", "news/watch", "after");
  EXPECT_TRUE(waitUntil([&] { return watch->output().find("news/cam after") != std::string::npos; },
                        30s))
      << watch->output();
  EXPECT_TRUE(waitUntil(
      [&] { return viewer->output().find("news/watch after") != std::string::npos; }, 30s))
      << viewer->output();

  // The same broker, the same connections: no will was sent.
  settle({watch.get(), viewer.get()});
  EXPECT_TRUE(cam.running());
  EXPECT_EQ(watch->output().find("camera/will"), std::string::npos) << watch->output();
  EXPECT_EQ(viewer->output().find("camera/will"), std::string::npos) << viewer->output();
  const std::string broker = daemon_.get("?getBrokerXML");
  EXPECT_EQ(element(broker, "pid"), std::to_string(pid));
  EXPECT_EQ(element(broker, "starts"), "1");
  close(lines);
}

TEST_F(AccessTest, DeletedAccountTakesItsRulesAlong) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_EQ(set("setAccess", "cam:write camera/1/#").rfind("<access>", 0), 0u);
  ASSERT_NE(readFile(aclPath()).find("user cam\ntopic write camera/1/#\n"), std::string::npos);

  daemon_.get("?deleteUser=cam");
  EXPECT_EQ(readFile(aclPath()).find("user cam"), std::string::npos) << readFile(aclPath());
  EXPECT_EQ(daemon_.get("?getAccessXML").find("<username>cam</username>"), std::string::npos);

  // Added again, the name starts from full access, as every new account.
  daemon_.get("?addUser=cam:" + encoded(password("cam")));
  EXPECT_NE(daemon_.get("?getAccessXML")
                .find(std::string("<account><username>cam</username>") + kFull + "</account>"),
            std::string::npos);
  auto watch = subscribe("watch");
  settle({watch.get()});
  publish("cam", "lights/again", "back");
  settle({watch.get()});
  EXPECT_NE(watch->output().find("lights/again back"), std::string::npos) << watch->output();
}

// A camera with accounts, upgraded: its configuration gains the acl_file line,
// the permission file gives every account (and anonymous clients) what they had.
TEST_F(AccessTest, ExistingAccountsKeepFullAccessAfterTheUpgrade) {
  const std::string before = readFile(daemon_.configPath());
  ASSERT_EQ(before.find("acl_file"), std::string::npos);
  ASSERT_GT(startServing(), 0) << daemon_.output();

  std::string expected = before;
  expected.insert(expected.find("\n", expected.find("password_file ")) + 1,
                  "acl_file localdata/acl.txt\n");
  EXPECT_EQ(readFile(daemon_.configPath()), expected);
  EXPECT_EQ(testing_support::fileMode(aclPath()), 0700);
  std::string all = "<access>\n<anonymous>" + std::string(kFull) + "</anonymous>";
  for (const char* name : kAccounts) {
    all += "<account><username>" + std::string(name) + "</username>" + kFull + "</account>";
  }
  EXPECT_EQ(daemon_.get("?getAccessXML"), all + "</access>\n");

  auto cam = subscribe("cam");
  auto anonymous = subscribe("");
  settle({cam.get(), anonymous.get()});
  publish("viewer", "anything/at/all", "v");
  publish("", "lights/anon", "a");
  settle({cam.get(), anonymous.get()});
  for (ChildProcess* subscriber : {cam.get(), anonymous.get()}) {
    EXPECT_NE(subscriber->output().find("anything/at/all v"), std::string::npos);
    EXPECT_NE(subscriber->output().find("lights/anon a"), std::string::npos);
  }
  // A second start leaves both files as they are.
  const std::string acl = readFile(aclPath());
  daemon_.stop();
  ASSERT_GT(startServing(), 0) << daemon_.output();
  EXPECT_EQ(readFile(daemon_.configPath()), expected);
  EXPECT_EQ(readFile(aclPath()), acl);
}

// Bad rules and bad uploads change nothing: the answer says why, the file
// stays byte for byte.
TEST_F(AccessTest, RefusedRulesLeaveTheFileAsItWas) {
  ASSERT_GT(startServing(), 0) << daemon_.output();
  ASSERT_EQ(set("setAccess", "cam:write camera/1/#\nread $SYS/#").rfind("<access>", 0), 0u);
  const std::string file = readFile(aclPath());
  const struct {
    const char* key;
    std::string value;
    const char* reason;
  } errors[] = {
      {"setAccess", "nobody:read a", "no account of that name"},
      {"setAccess", "cam read a", "no \"name:rules\""},
      {"setAccess", "cam:publish a", "line 1 is not"},
      {"setAccess", "cam:read", "line 1 is not"},
      {"setAccess", "cam:read a\nread ", "line 2 holds an empty topic filter"},
      {"setAccess", "cam:read a/#/b", "line 1 holds a topic filter with \"#\""},
      {"setAccess", "cam:read a#", "\"#\" other than"},
      {"setAccess", "cam:write a/b+", "\"+\" other than"},
      {"setAccess", "cam:read a\xFF", "not UTF-8"},
      {"setAccess", "cam:read a\x01" "b", "a control character"},
      {"setAccess", "cam:read a\xC2\x85" "b", "a control character"},
      {"setAccess", "cam:read  a", "white space"},
      {"setAccess", "cam:read a ", "white space"},
      {"setAccess", "cam:read dev/%c/#", "%c"},
      {"setAnonymousAccess", "read home/%u", "anonymous clients have no name"},
      {"setAnonymousAccess", "readwrite +/x#", "\"#\" other than"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.key + std::string("=") + e.value.substr(0, 40));
    const std::string answer = set(e.key, e.value);
    EXPECT_EQ(answer.rfind("<response>Failed: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(e.reason), std::string::npos) << answer;
    EXPECT_EQ(readFile(aclPath()), file);
  }
  // Too long for a query: in a POST body, as the page sends rules.
  const std::string answer =
      daemon_.post("?setAccess", escapePlus(dataUri("cam:read " + std::string(65536, 'a'))));
  EXPECT_EQ(answer, "<response>Failed: line 1 holds a topic filter longer than 65535 bytes</response>");
  EXPECT_EQ(readFile(aclPath()), file);

  const std::string uploads[] = {
      "user ghost\ntopic read a\n",                  // no such account
      "user cam\ntopic read a\nuser cam\n",          // a second block
      "user cam\ntopic read a/#/b\n",                // bad filter
      "user cam\ntopic publish a\n",                 // bad access
      "pattern read %u/#\n",                         // not ours
      "user cam\nread a\n",                          // not a topic line
      "topic read a\nuser cam\ntopic read \xFF\n",   // not UTF-8
  };
  for (const std::string& upload : uploads) {
    SCOPED_TRACE(upload);
    EXPECT_EQ(daemon_.post("?uploadAccessBase64", escapePlus(dataUri(upload))),
              "<response>false</response>");
    EXPECT_EQ(readFile(aclPath()), file);
  }
  EXPECT_NE(daemon_.output().find("uploadAccessBase64: refused the permission file: line 1 names "
                                  "an account that does not exist"),
            std::string::npos);

  // A downloaded file comes back as it went; one without a block gives that
  // account full access.
  const std::string download = daemon_.get("?downloadAccess");
  EXPECT_EQ(daemon_.post("?uploadAccessBase64", escapePlus(dataUri(download))),
            "<response>true</response>");
  EXPECT_EQ(readFile(aclPath()), file);
  EXPECT_EQ(daemon_.post("?uploadAccessBase64",
                         escapePlus(dataUri("# mine\ntopic public/#\nuser viewer\ntopic read camera/#\n"))),
            "<response>true</response>");
  const std::string xml = daemon_.get("?getAccessXML");
  EXPECT_NE(xml.find("<anonymous><rule>readwrite public/#</rule></anonymous>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<username>viewer</username><rule>read camera/#</rule></account>"),
            std::string::npos);
  EXPECT_NE(xml.find(std::string("<username>cam</username>") + kFull), std::string::npos) << xml;
}

}  // namespace
