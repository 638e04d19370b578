// The control interface end to end: the real daemon behind its FastCGI socket,
// a real broker and MQTT client, a real nginx in front, and scripts/run.sh.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fcgi_client.h"
#include "testing/nginx_server.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "util/base64.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::daemonCommand;
using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::fileMode;
using testing_support::freePort;
using testing_support::HttpReply;
using testing_support::mqttConnects;
using testing_support::NginxServer;
using testing_support::parseHttpReply;
using testing_support::portAccepts;
using testing_support::RawConnection;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::TestDaemon;
using testing_support::waitForPort;
using testing_support::waitUntil;
using testing_support::writeFile;

constexpr const char* kControlPath = TestDaemon::kControlPath;
const char kSerial[] = "ACCC8E0F00AB";

std::string withCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The configuration the daemon starts with: the broker on `brokerPort`.
std::string configFor(int brokerPort) {
  testing_support::BrokerConfig config;
  config.listener = std::to_string(brokerPort) + " 127.0.0.1";
  config.brokerDebugLevel = 4;
  config.logType = "information";
  config.serial = kSerial;
  return testing_support::brokerConfig(config);
}

struct Case {
  std::string method;  // "GET" or "POST"
  std::string query;
  std::string body;
  std::string expected;  // exact, or an ECMAScript pattern when `pattern`
  bool pattern = false;
};

std::string statusPattern(const char* mqtt, bool restart, bool save, int level, int brokerLevel) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("<response>\n<mqttStatus>") + mqtt +
         "</mqttStatus>\n<MemTotal>\\d+</MemTotal><MemFree>\\d+</MemFree>"
         "<MemAvailable>\\d+</MemAvailable><sn>" + kSerial + "</sn><restart_required>" +
         flag(restart) + "</restart_required><save_required>" + flag(save) +
         "</save_required><DEBUG_LEVEL>" + std::to_string(level) +
         "</DEBUG_LEVEL><MOSQUITTO_DEBUG_LEVEL>" + std::to_string(brokerLevel) +
         "</MOSQUITTO_DEBUG_LEVEL></response>\n";
}

std::string configDocument(int listener, int packet, int memory, int connections, bool restart,
                           bool perListener, bool anonymous, bool persistence = true) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return "<response>\n<listener>" + std::to_string(listener) + "</listener><max_packet_size>" +
         std::to_string(packet) + "</max_packet_size><memory_limit>" + std::to_string(memory) +
         "</memory_limit><max_connections>" + std::to_string(connections) +
         "</max_connections><restart_required>" + flag(restart) +
         "</restart_required><per_listener_settings>" + flag(perListener) +
         "</per_listener_settings><allow_anonymous>" + flag(anonymous) +
         "</allow_anonymous><persistence>" + flag(persistence) + "</persistence></response>\n";
}

void runCases(TestDaemon& daemon, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string body = c.method == "POST" ? daemon.post(c.query, c.body) : daemon.get(c.query);
    if (c.pattern) {
      const bool matched = std::regex_match(body, std::regex(c.expected));
      // The broker's own lines say why it is not what the case expects.
      EXPECT_TRUE(matched) << c.method << " " << c.query << "\n got: " << body
                           << "\nwant: " << c.expected << "\nbroker output:\n"
                           << (matched ? "" : daemon.get("?getBrokerLog"));
    } else {
      EXPECT_EQ(c.expected, body) << c.method << " " << c.query;
    }
  }
}

const char kOk[] = "<response>OK</response>";
const char kFailed[] = "<response>Failed</response>";
const char kFail[] = "<response>Fail</response>\n";
const char kInvalid[] = "<response>Invalid Param</response>\n";
const char kTrue[] = "<response>true</response>";
const char kFalse[] = "<response>false</response>";
const char kBase64Error[] = "<reponse>Base64 file error</response>\n";
const char kCatchError[] = "<reponse>Error Catch - file error</response>\n";
const char kDefaultUser[] =
    "<user><username>axis_mqtt_default</username><password>[^<]+</password></user>";

TEST(ControlInterfaceTest, EveryKeyAnswers) {
  const int port = freePort();
  TestDaemon daemon(kSerial, configFor(port));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  // The cases save settings the broker cannot start with (a 1000-byte memory
  // limit): it must have read its file before them, as it has once it accepts.
  ASSERT_TRUE(testing_support::waitForPort(port, 10s)) << daemon.output();
  // On the camera the web server runs as another user than the daemon.
  EXPECT_EQ(fileMode(daemon.socketPath()), 0777);
  const std::string p = std::to_string(port);
  const std::string user = std::string("<user><username>webuser</username><password>[^<]+") +
                           "</password></user>";

  std::vector<Case> cases = {
      // Parsing, the name echo and the unknown-key answer.
      // The settings are those of the file the broker runs with.
      {"GET", "?getConfigXML", "", configDocument(port, 5000, 25000000, 100, false, false, false)},
      {"GET", "", "", "Failed to parse query"},
      {"GET", "?", "", ""},
      {"GET", "?getStatus", "", "Running"},
      {"GET", "?getStatus=", "", "Running"},
      {"GET", "?getstatus", "", "<response>Unknown param:getstatus=</response>\n"},
      {"GET", "?name=abc&getStatus", "", "abc<response>Unknown param:name=abc</response>\nRunning"},
      {"GET", "?x=a+b%3Ac", "", "<response>Unknown param:x=a b:c</response>\n"},
      {"GET", "?getStatusXML", "", statusPattern("Running", false, false, 1, 4), true},
      {"GET", "?info&info=x", "", "OKOK"},

      // Numeric settings: changed, unchanged, out of range, unparsable.
      {"GET", "?listener=" + p, "", kFailed},
      {"GET", "?listener=1885", "", kOk},
      {"GET", "?listener=1885", "", kFailed},
      {"GET", "?listener=abc&listener=&listener=99999999999", "", std::string(kFailed) + kFailed + kFailed},
      {"GET", "?listener=1884abc", "", kOk},
      {"GET", "?listener=" + p + "%0A", "", kOk},
      {"GET", "?max_packet_size=1000&max_packet_size=1000&max_packet_size=x", "",
       std::string(kOk) + kFailed + kFailed},
      {"GET", "?memory_limit=1000&memory_limit=-1", "", std::string(kOk) + kFailed},
      {"GET", "?max_connections=40&max_connections=70000", "", std::string(kOk) + kFailed},
      {"GET", "?per_listener_settings=1&per_listener_settings=2&per_listener_settings=x", "",
       std::string(kOk) + kFailed + kFailed},
      // A refused value changes nothing.
      {"GET", "?getConfigXML", "", configDocument(port, 1000, 1000, 40, true, true, false)},
      {"GET", "?per_listener_settings=0&max_connections=50", "", std::string(kOk) + kOk},

      // allow_anonymous looks for "true" in any case.
      {"GET", "?allow_anonymous=True&getConfigXML", "",
       kOk + configDocument(port, 1000, 1000, 50, true, false, true)},
      {"GET", "?allow_anonymous=1&getConfigXML&allow_anonymous=untrue&getConfigXML", "",
       kOk + configDocument(port, 1000, 1000, 50, true, false, false) + kOk +
           configDocument(port, 1000, 1000, 50, true, false, true)},
      {"GET", "?allow_anonymous=false", "", kOk},
      // persistence too.
      {"GET", "?persistence=FALSE&getConfigXML&persistence=untrue&getConfigXML", "",
       kOk + configDocument(port, 1000, 1000, 50, true, false, false, false) + kOk +
           configDocument(port, 1000, 1000, 50, true, false, false, true)},
      {"GET", "?getStatusXML", "", statusPattern("Running", true, true, 1, 4), true},
      {"GET", "?saveConfig&saveConfig=anything", "", std::string(kOk) + kOk},
      {"GET", "?getStatusXML", "", statusPattern("Running", true, false, 1, 4), true},

      // Debug levels.
      {"GET", "?DEBUG_LEVEL=abc&DEBUG_LEVEL=&DEBUG_LEVEL=+3&DEBUG_LEVEL&DEBUG_LEVEL=2147483648", "",
       std::string(kInvalid) + kInvalid + kInvalid + kInvalid + kInvalid},
      {"GET", "?DEBUG_LEVEL=-1", "", kFail},
      {"GET", "?DEBUG_LEVEL=3", "", "<DEBUG_LEVEL>3</DEBUG_LEVEL>"},
      {"POST", "?DEBUG_LEVEL", dataUri("4"), kInvalid},
      {"GET", "?DEBUG_LEVEL=-0", "", "<DEBUG_LEVEL>0</DEBUG_LEVEL>"},
      {"GET", "?MOSQUITTO_DEBUG_LEVEL=x&MOSQUITTO_DEBUG_LEVEL=-5", "", std::string(kInvalid) + kFail},
      {"GET", "?saveConfig&MOSQUITTO_DEBUG_LEVEL=0", "",
       std::string(kOk) + "<MOSQUITTO_DEBUG_LEVEL>0</MOSQUITTO_DEBUG_LEVEL>"},
      {"GET", "?getStatusXML", "", statusPattern("Running", true, false, 0, 0), true},
      {"GET", "?DEBUG_LEVEL=1&MOSQUITTO_DEBUG_LEVEL=4", "",
       "<DEBUG_LEVEL>1</DEBUG_LEVEL><MOSQUITTO_DEBUG_LEVEL>4</MOSQUITTO_DEBUG_LEVEL>"},

      // Accounts: the answer is the list as it now stands.
      {"GET", "?getUsersXML", "", std::string("<users>\n") + kDefaultUser + "</users>\n", true},
      {"GET", "?addUser=webuser%3Apw1", "", std::string("<users>") + kDefaultUser + user + "</users>", true},
      {"GET", "?addUser=nocolon&passUser=webuser:pw2", "",
       std::string("<users>") + kDefaultUser + user + "</users><users>" + kDefaultUser + user + "</users>", true},
      {"GET", "?deleteUser=webuser&deleteUser=ghost", "",
       std::string("<users>") + kDefaultUser + "</users><users>" + kDefaultUser + "</users>", true},

      // Broker start and stop, on a memory limit the broker can start with
      // (1000 bytes are not enough for it on every machine).
      {"GET", "?memory_limit=0&saveConfig", "", std::string(kOk) + kOk},
      {"GET", "?mqtt_start", "", kFailed},
      {"GET", "?mqtt_stop&getStatus&mqtt_stop", "", std::string(kOk) + "Stopped" + kFailed},
      {"GET", "?getStatusXML", "", statusPattern("Stopped", true, false, 1, 4), true},
      {"GET", "?mqtt_start=x&getStatus&mqtt_start", "", std::string(kOk) + "Running" + kFailed},
      {"GET", "?getStatusXML", "", statusPattern("Running", false, false, 1, 4), true},
      {"GET", "?getBrokerXML", "",
       "<response>\n<state>running</state><pid>\\d+</pid><uptime_s>\\d+</uptime_s><starts>2</starts>"
       "<last_exit>exit status 0</last_exit><next_start_ms>0</next_start_ms>"
       "<connections>\\d+</connections><rss_kb>\\d+</rss_kb><rolled_back>false</rolled_back>"
       "<error></error><error_at>0</error_at></response>\n",
       true},
      {"GET", "?getBrokerLog=x", "", "([^\r\n]*\r\n)*", true},
  };
  runCases(daemon, cases);
}

TEST(ControlInterfaceTest, DownloadsAndUploads) {
  TestDaemon daemon(kSerial, configFor(freePort()));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();

  // A text whose base64 form holds "+" and "/".
  const std::string config = "# >>> ~~~\nlistener 1\n\nallow_anonymous false\n";
  ASSERT_NE(std::string::npos, Base64Codec::base64Encode(config).find('+'));
  std::string large;
  while (large.size() < 76500) large += "abcdefghi\n";
  const std::string encodedLarge = dataUri(large);
  const std::string lead(102400 - encodedLarge.size(), 'x');

  std::vector<Case> cases = {
      {"POST", "?uploadConfigBase64", escapePlus(dataUri(withCrLf(config))), kTrue},
      {"GET", "?downloadConfig", "", withCrLf(config)},
      {"GET", "?downloadConfigBase64", "", dataUri(withCrLf(config))},
      // A bare "+" turns into a space; "%2B" is the way to send it.
      {"POST", "?uploadConfigBase64", "listener 2\n", kBase64Error},
      {"POST", "?uploadConfigBase64", dataUri(config), kCatchError},
      {"POST", "?uploadConfigBase64", "data:text/plain;base64,Zm9vY", kCatchError},
      {"GET", "?downloadConfig", "", withCrLf(config)},
      {"POST", "?uploadConfigBase64", "upload=" + escapePlus(dataUri(config)), kTrue},
      {"GET", "?downloadConfig", "", withCrLf(config)},
      // Only the first value-less pair reads the body.
      {"POST", "?uploadUsersBase64&uploadConfigBase64", dataUri("bob:x\r\n"),
       std::string(kTrue) + kBase64Error},
      {"GET", "?downloadUsers&downloadUsersBase64", "", "bob:x\r\n" + dataUri("bob:x\r\n")},
      // With "=" the value comes from the query and the body stays unread.
      {"POST", "?uploadConfigBase64=&uploadUsersBase64", dataUri("carol:y"),
       std::string(kTrue) + kTrue},
      {"GET", "?downloadConfig&downloadConfigBase64&downloadUsers", "",
       "data:text/plain;base64,carol:y\r\n"},
      // Up to 102400 bytes a body is taken; a longer one is refused whole.
      {"POST", "?uploadConfigBase64", lead + encodedLarge, kTrue},
      {"POST", "?uploadConfigBase64", lead + encodedLarge + "AAAA" + std::string(40000, 'A'),
       kFalse},
      {"GET", "?downloadConfigBase64", "", dataUri(withCrLf(large))},
      {"GET", "?uploadUsersBase64", "", kTrue},
      {"GET", "?downloadUsers&downloadUsersBase64", "", "data:text/plain;base64,"},
  };
  runCases(daemon, cases);
  EXPECT_EQ("", readFile(daemon.usersPath()));

  // The round trip a browser makes: the download posted back gives the same
  // file, with "\n" line ends.
  writeFile(daemon.configPath(), config);
  std::string download = daemon.get("?downloadConfigBase64");
  EXPECT_EQ(kTrue, daemon.post("?uploadConfigBase64", escapePlus(download)));
  EXPECT_EQ(config, readFile(daemon.configPath()));
}

// The operator's road: change the port, save, restart, all through the web; an
// account added through the web works after the restart.
TEST(ControlInterfaceTest, OperatorChangesPortAndAddsAccount) {
  const int oldPort = freePort();
  TestDaemon daemon(kSerial, configFor(oldPort));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  ASSERT_TRUE(waitForPort(oldPort, 20s)) << daemon.output();

  EXPECT_EQ("<DEBUG_LEVEL>5</DEBUG_LEVEL>", daemon.get("?DEBUG_LEVEL=5"));
  daemon.get("?addUser=operator%3AOp3rSecret");
  int newPort = freePort();
  while (newPort == oldPort) newPort = freePort();
  EXPECT_EQ(std::string(kOk) + kOk + kOk + kOk,
            daemon.get("?listener=" + std::to_string(newPort) + "&saveConfig&mqtt_stop&mqtt_start"));

  ASSERT_TRUE(waitForPort(newPort, 20s)) << daemon.output();
  EXPECT_FALSE(portAccepts(oldPort));
  EXPECT_TRUE(mqttConnects(newPort, "operator", "Op3rSecret"));
  EXPECT_FALSE(mqttConnects(newPort, "operator", "wrong"));
  EXPECT_TRUE(std::regex_search(daemon.get("?getStatusXML"),
                                std::regex("<restart_required>false</restart_required>"
                                           "<save_required>false</save_required>")));
  // Level 5 traces every request; the password still stays out of the log.
  EXPECT_NE(std::string::npos, daemon.output().find("Process key [addUser], Value [operator:******]"));
  EXPECT_EQ(std::string::npos, daemon.output().find("Op3rSecret"));
}

const char kClient[] = "client";
const char kClientPassword[] = "client pw";

// The payload of the retained message on `topic`, empty when there is none.
std::string retainedMessage(int port, const std::string& topic) {
  std::string out;
  const int status =
      runCommand({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", kClient,
                  "-P", kClientPassword, "-t", topic, "-C", "1", "-W", "3"},
                 &out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

bool publishRetained(int port, const std::string& topic, const std::string& message) {
  const int status = runCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                 "-u", kClient, "-P", kClientPassword, "-t", topic, "-m", message,
                                 "-q", "1", "-r"});
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A camera's file without the persistence lines reads back as on and gains
// them at the next save, behind max_connections; from then on the broker's
// store outlives its restarts. Switched off, the next broker starts empty.
TEST(ControlInterfaceTest, PersistenceKeepsTheStoreAcrossRestartsUntilSwitchedOff) {
  const int port = freePort();
  TestDaemon daemon(kSerial, configFor(port));
  ASSERT_TRUE(daemon.createUserFile(kClient, kClientPassword));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  ASSERT_TRUE(waitForPort(port, 20s)) << daemon.output();
  EXPECT_EQ(daemon.get("?getConfigXML"), configDocument(port, 5000, 25000000, 100, false, false, false));
  ASSERT_EQ(readFile(daemon.configPath()).find("persistence"), std::string::npos);

  EXPECT_EQ(daemon.get("?DEBUG_LEVEL=1&mqtt_stop&mqtt_start"),
            std::string("<DEBUG_LEVEL>1</DEBUG_LEVEL>") + kOk + kOk);
  EXPECT_NE(readFile(daemon.configPath())
                .find("\nmax_connections 100\npersistence true\npersistence_location localdata/\n"
                      "autosave_interval 300\nlog_type information\n"),
            std::string::npos)
      << readFile(daemon.configPath());
  ASSERT_TRUE(publishRetained(port, "keep/a", "kept"));
  EXPECT_EQ(daemon.get("?mqtt_stop&mqtt_start"), std::string(kOk) + kOk);
  EXPECT_EQ(retainedMessage(port, "keep/a"), "kept\n");
  EXPECT_TRUE(testing_support::fileMode(daemon.dir().localdata() + "/mosquitto.db") > 0);

  EXPECT_EQ(daemon.get("?persistence=false&saveConfig&mqtt_stop&mqtt_start&getConfigXML"),
            std::string(kOk) + kOk + kOk + kOk +
                configDocument(port, 5000, 25000000, 100, false, false, false, false));
  const std::string text = readFile(daemon.configPath());
  EXPECT_NE(text.find("\nmax_connections 100\npersistence false\nlog_type information\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("persistence_location"), std::string::npos) << text;
  EXPECT_EQ(retainedMessage(port, "keep/a"), "");
}

// An uploaded configuration is what the daemon shows and what its next save
// keeps, read as at start-up: a value outside its range is not taken.
TEST(ControlInterfaceTest, UploadedValuesAreShownAndSaved) {
  const int port = freePort();
  TestDaemon daemon(kSerial, configFor(port));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  std::string uploaded = configFor(port);
  uploaded.replace(uploaded.find("max_connections 100"), 19, "max_connections 7");
  uploaded.replace(uploaded.find("max_packet_size 5000"), 20, "max_packet_size 20");
  uploaded.replace(uploaded.find("allow_anonymous false"), 21, "allow_anonymous true");
  uploaded += "persistence false\n";
  EXPECT_EQ(daemon.post("?uploadConfigBase64", dataUri(uploaded)), kTrue);
  EXPECT_EQ(daemon.get("?getConfigXML"),
            configDocument(port, 5000, 25000000, 7, true, false, true, false));
  EXPECT_TRUE(std::regex_search(daemon.get("?getStatusXML"),
                                std::regex("<restart_required>true</restart_required>"
                                           "<save_required>true</save_required>")));

  EXPECT_EQ(daemon.get("?DEBUG_LEVEL=2"), "<DEBUG_LEVEL>2</DEBUG_LEVEL>");
  const std::string saved = readFile(daemon.configPath());
  for (const char* line : {"\nmax_connections 7\n", "\nallow_anonymous true\n",
                           "\nmax_packet_size 5000\n", "\npersistence false\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
  }
  EXPECT_EQ(saved.find("max_connections 100"), std::string::npos) << saved;
}

// The answer of mqtt_start means the broker is there: a client right after it
// is served, every time.
TEST(ControlInterfaceTest, PublishRightAfterRestartIsAccepted) {
  const int port = freePort();
  TestDaemon daemon(kSerial, configFor(port));
  ASSERT_TRUE(daemon.createUserFile(kClient, kClientPassword));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  ASSERT_TRUE(waitForPort(port, 20s)) << daemon.output();
  int refused = 0;
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(daemon.get("?mqtt_stop&mqtt_start"), std::string(kOk) + kOk);
    if (!mqttConnects(port, kClient, kClientPassword)) ++refused;
  }
  EXPECT_EQ(refused, 0) << "of 10 publishes right after the restart's answer";
}

// Whatever arrives on the socket, the next request is answered.
TEST(ControlInterfaceTest, WebThreadSurvivesBadClients) {
  TestDaemon daemon(kSerial, configFor(freePort()));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  // The web thread answers before the broker's first start: wait for it, so
  // "Running" after each abuse says the abuse changed nothing.
  ASSERT_TRUE(waitUntil([&] { return daemon.get("?getStatus") == "Running"; }, 30s))
      << daemon.output();
  const std::string socket = daemon.socketPath();
  const auto request = RawConnection::beginAndParams(
      {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", std::string(kControlPath) + "?uploadUsersBase64"}});

  struct Abuse {
    const char* name;
    std::function<void()> act;
  } abuses[] = {
      {"malformed URI", [&] { EXPECT_EQ("Failed to parse URI", daemon.get("?a b|%zz")); }},
      {"garbage bytes", [&] {
         RawConnection connection(socket);
         std::string garbage;
         for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
         connection.send(garbage);
       }},
      {"record header promising more than is sent", [&] {
         RawConnection connection(socket);
         connection.send(std::string("\x01\x01\x00\x01\xff\xff\x00\x00", 8) + "short");
       }},
      {"disconnect in the parameters", [&] {
         RawConnection connection(socket);
         connection.send(request.substr(0, request.size() / 2));
       }},
      {"disconnect in the body", [&] {
         RawConnection connection(socket);
         connection.send(request + std::string("\x01\x05\x00\x01\x10\x00\x00\x00", 8) + "data:");
       }},
      {"disconnect before the answer", [&] {
         RawConnection connection(socket);
         connection.send(RawConnection::beginAndParams(
                             {{"REQUEST_METHOD", "GET"},
                              {"REQUEST_URI", std::string(kControlPath) + "?getStatusXML"}}) +
                         std::string("\x01\x05\x00\x01\x00\x00\x00\x00", 8));
       }},
      {"10 MB body", [&] {
         // Valid up to the limit, then more: refused whole, the file untouched.
         const std::string before = readFile(daemon.usersPath());
         std::string upload = dataUri("big:body\n");
         std::string body = std::string(102400 - upload.size(), 'x') + upload + "!" +
                            std::string(10 * 1024 * 1024, 'A');
         EXPECT_EQ(kFalse, daemon.post("?uploadUsersBase64", body));
         EXPECT_EQ(before, readFile(daemon.usersPath()));
       }},
  };
  for (const auto& abuse : abuses) {
    abuse.act();
    EXPECT_EQ("Running", daemon.get("?getStatus")) << "after " << abuse.name;
  }
  EXPECT_TRUE(daemon.process().running());
}

// With no descriptor to spare the daemon cannot accept a connection; once one
// is free again it answers the request that waited and the ones after it.
TEST(ControlInterfaceTest, AnswersAgainAfterRunningOutOfDescriptors) {
  TestDaemon daemon(kSerial, configFor(freePort()));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  // The broker first: a start in the starved moment would fail as well.
  ASSERT_TRUE(waitUntil([&] { return daemon.get("?getStatus") == "Running"; }, 30s))
      << daemon.output();

  // No new descriptor at all; those open stay.
  rlimit normal;
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  rlimit starved = normal;
  starved.rlim_cur = 3;
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);

  // An accept already waiting holds its descriptor and may answer the first
  // request; the accept after it finds none.
  std::string first, second;
  std::thread client([&] {
    first = daemon.get("?getStatus");
    second = daemon.get("?getStatus");
  });
  const bool refused = waitUntil(
      [&] { return daemon.output().find("Too many open files") != std::string::npos; }, 30s);
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  client.join();
  EXPECT_TRUE(refused) << daemon.output();

  EXPECT_EQ("Running", first) << daemon.output();
  EXPECT_EQ("Running", second) << daemon.output();
  EXPECT_EQ("Running", daemon.get("?getStatus")) << daemon.output();
  EXPECT_TRUE(daemon.process().running());
}

// An answer as curl saw it, through nginx or another web server.
HttpReply curl(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  runCommand(argv, &output, 90s);
  return parseHttpReply(output);
}

TEST(ControlInterfaceTest, ThroughNginx) {
  TestDaemon daemon(kSerial, configFor(freePort()));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  NginxServer nginx(daemon.dir().file("nginx"), daemon.socketPath());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string control = nginx.url(kControlPath);

  HttpReply reply = curl({control + "?getStatus&listener=abc"});
  EXPECT_EQ(200, reply.status) << reply.headers << nginx.errorLog();
  EXPECT_EQ(std::string("Running") + kFailed, reply.body);
  for (const char* header : {"Content-Type: text/plain; charset=utf-8\r\n",
                             "Cache-Control: no-store\r\n", "X-Content-Type-Options: nosniff\r\n"}) {
    EXPECT_NE(std::string::npos, reply.headers.find(header)) << header << "\n" << reply.headers;
  }

  reply = curl({control});
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("Failed to parse query", reply.body);

  reply = curl({"--data-binary", "f=" + escapePlus(dataUri("nginx:up\r\n")), control + "?uploadUsersBase64"});
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(kTrue, reply.body);
  EXPECT_EQ("nginx:up\n", readFile(daemon.usersPath()));

  // The operator page is served beside control.cgi.
  reply = curl({nginx.url("/local/mqttbroker_qev/")});
  EXPECT_EQ(200, reply.status);
  EXPECT_NE(std::string::npos, reply.body.find("<html")) << reply.body.substr(0, 200);
}

// Processes whose working directory is `dir` or whose command line names it.
std::vector<pid_t> processesUsing(const std::string& dir) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    char link[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), link, sizeof(link) - 1);
    std::string cwd = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
    if (cwd == dir || readFile(base + "/cmdline").find(dir) != std::string::npos) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// scripts/run.sh on free ports: it starts everything, the printed control URL
// answers, an account added through the URL works after a restart through the
// URL, and SIGINT leaves nothing behind.
TEST(RunScriptTest, StartsServesAndStopsEverything) {
  TempDir dir;
  const int httpPort = freePort();
  int mqttPort = freePort();
  while (mqttPort == httpPort) mqttPort = freePort();
  ChildProcess::Options options;
  options.env = {{"QEV_HTTP_PORT", std::to_string(httpPort)},
                 {"QEV_MQTT_PORT", std::to_string(mqttPort)},
                 {"QEV_RUN_DIR", dir.file("run")},
                 {"QEV_DAEMON", daemonCommand().back()}};
  options.logPath = dir.file("run.log");
  const auto started = std::chrono::steady_clock::now();
  // A runner started in the background may hand down an ignored SIGINT, which a
  // shell cannot trap; a terminal's Ctrl-C finds it at its default.
  ChildProcess script({"env", "--default-signal=INT", "bash",
                       std::string(QEV_SOURCE_DIR) + "/scripts/run.sh"},
                      options);

  const std::string control =
      "http://127.0.0.1:" + std::to_string(httpPort) + "/local/mqttbroker_qev/control.cgi";
  ASSERT_TRUE(waitUntil([&] { return script.output().find("Working dir:") != std::string::npos; },
                        60s))
      << script.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(std::string::npos, script.output().find(control + "?getStatusXML")) << script.output();
  EXPECT_NE(std::string::npos,
            script.output().find("MQTT broker:    127.0.0.1:" + std::to_string(mqttPort)));

  HttpReply reply = curl({control + "?getStatusXML"});
  EXPECT_EQ(200, reply.status);
  EXPECT_NE(std::string::npos, reply.body.find("<mqttStatus>Running</mqttStatus>")) << reply.body;

  curl({control + "?addUser=runner%3Ar4nPass"});
  EXPECT_EQ(std::string(kOk) + kOk, curl({control + "?mqtt_stop&mqtt_start"}).body);
  ASSERT_TRUE(waitForPort(mqttPort, 20s)) << script.output();
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(mqttPort, "runner", "r4nPass"); }, 20s));

  // The script itself, the daemon, the broker and nginx.
  const std::vector<pid_t> running = processesUsing(dir.file("run"));
  EXPECT_GE(running.size(), 4u);

  script.signal(SIGINT);
  int status = script.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << script.output();
  for (pid_t pid : running) {
    EXPECT_TRUE(waitUntil([pid] { return kill(pid, 0) != 0; }, 10s)) << "left running: " << pid;
  }
  EXPECT_TRUE(processesUsing(dir.file("run")).empty());
  EXPECT_FALSE(portAccepts(httpPort));
  EXPECT_FALSE(portAccepts(mqttPort));
}

}  // namespace
