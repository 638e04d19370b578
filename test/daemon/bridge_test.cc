// The bridge end to end: the daemon's broker bridged to a second mosquitto that
// plays the central broker (own accounts, own test CA for TLS), real clients on
// both sides, everything on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/test_ca.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "util/base64.h"

namespace {

using namespace std::chrono_literals;
using testing_support::element;
using testing_support::ChildProcess;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::TestCa;
using testing_support::TestDaemon;
using testing_support::waitForPort;
using testing_support::waitUntil;
using testing_support::writeFile;

constexpr char kHubUser[] = "hub";
constexpr char kHubPassword[] = "hub pass:1";
constexpr char kCamUser[] = "probe";
constexpr char kCamPassword[] = "probe pw";

// Percent-encodes a query value.
std::string enc(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An upload body: the text as a data URI, '+' sent as "%2B".
std::string postedFile(const std::string& text) {
  return testing_support::escapePlus(testing_support::dataUri(text));
}

bool runOk(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int status = runCommand(argv, output, 30s);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The central broker: its own directory, port, accounts and (optionally) TLS;
// persistent so its subscribers' sessions survive a stop.
class CentralBroker {
 public:
  CentralBroker() {
    writeFile(dir_.file("users.txt"), "");
    runOk({"mosquitto_passwd", "-b", dir_.file("users.txt"), kHubUser, kHubPassword});
  }
  void useTls(const std::string& certfile, const std::string& keyfile) {
    tls_ = "certfile " + certfile + "\nkeyfile " + keyfile + "\n";
  }
  bool start() {
    writeFile(dir_.file("central.conf"),
              "listener " + std::to_string(port_) + " 127.0.0.1\n" + tls_ +
                  "allow_anonymous false\npassword_file " + dir_.file("users.txt") +
                  "\npersistence true\npersistence_location " + dir_.path() +
                  "/\nlog_type all\n");
    ChildProcess::Options options;
    options.logPath = dir_.file("central.log");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", dir_.file("central.conf")}, options);
    return waitForPort(port_, 20s);
  }
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(20s);
    process_.reset();
  }
  ~CentralBroker() { stop(); }
  int port() const { return port_; }
  std::string log() const { return readFile(dir_.file("central.log")); }

 private:
  TempDir dir_;
  int port_ = testing_support::freePort();
  std::string tls_;
  std::unique_ptr<ChildProcess> process_;
};

// A mosquitto_sub that prints "topic payload" lines; subscribed once its
// debug output shows the SUBACK.
class Subscriber {
 public:
  Subscriber(const TempDir& dir, const std::string& name, int port, const std::string& user,
             const std::string& password, const std::string& topic,
             const std::vector<std::string>& extra = {}) {
    ChildProcess::Options options;
    options.logPath = dir.file(name + ".sub.log");
    // Line-buffered, so the SUBACK line shows while it runs.
    std::vector<std::string> argv = {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), "-u", user, "-P", password, "-t", topic,
                                     "-q", "1", "-v", "-d", "-c", "-i", name + "-sub"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, options);
    subscribed = waitUntil([&] { return process_->output().find("SUBACK") != std::string::npos; },
                           20s);
  }
  // The received "topic payload" lines so far.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    const std::string out = process_->output();
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = out.substr(start, end - start);
      start = end + 1;
      bool debug = line.rfind("Client ", 0) == 0 || line.rfind("Subscribed (", 0) == 0;
      if (!debug && !line.empty()) lines.push_back(line);
    }
    return lines;
  }
  bool has(const std::string& line, std::chrono::milliseconds timeout = 30s) const {
    return waitUntil(
        [&] {
          for (const std::string& m : messages()) {
            if (m == line) return true;
          }
          return false;
        },
        timeout);
  }
  bool subscribed = false;

 private:
  std::unique_ptr<ChildProcess> process_;
};

bool publish(int port, const std::string& user, const std::string& password,
             const std::string& topic, const std::string& message) {
  return runOk({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P",
                password, "-t", topic, "-m", message, "-q", "1"});
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    ASSERT_TRUE(daemon_.createUserFile(kCamUser, kCamPassword));
  }

  // Sets the bridge up through the control interface, saves, restarts the
  // camera's broker; the answers of the bridge keys.
  std::string configure(const std::string& password, const std::string& extra = "") {
    std::string answer = daemon_.get(
        "?bridge_address=127.0.0.1&bridge_port=" + std::to_string(central_.port()) +
        "&bridge_remote_username=" + enc(kHubUser) + "&bridge_remote_password=" + enc(password) +
        "&bridge_topics=" + enc("cam/# out 1\ncmd/# in 1") + extra + "&bridge_enabled=true");
    daemon_.get("?saveConfig&mqtt_stop&mqtt_start");
    EXPECT_GT(daemon_.waitForBroker(camPort_, 30s), 0) << daemon_.output();
    return answer;
  }

  bool connected(std::chrono::milliseconds timeout = 30s) {
    return waitUntil(
        [&] {
          return daemon_.get("?getBridgeXML").find("<connected>true</connected>") !=
                 std::string::npos;
        },
        timeout);
  }


  int camPort_ = testing_support::freePort();
  TestDaemon daemon_{"ACCC8E00B1D6", testing_support::localBrokerConfig(camPort_)};
  CentralBroker central_;
  TempDir clients_;
};

TEST_F(BridgeTest, RulesDecideWhatCrossesEachWay) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  // Trace level: every request and value is logged, except passwords.
  ASSERT_EQ(daemon_.get("?DEBUG_LEVEL=5"), "<DEBUG_LEVEL>5</DEBUG_LEVEL>");
  EXPECT_EQ(configure(std::string("s3cret ") + kHubPassword).find("Failed"), std::string::npos);
  // The operator's first try had a wrong password; the right one replaces it,
  // sent in a POST body as the page does.
  EXPECT_EQ(daemon_.post("?bridge_remote_password",
                         postedFile(std::string(kHubPassword) + "\n")),
            "<response>OK</response>");
  EXPECT_EQ(daemon_.get("?saveConfig&mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response><response>OK</response>");
  ASSERT_GT(daemon_.waitForBroker(camPort_, 30s), 0);
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML") << central_.log();

  Subscriber atCentral(clients_, "central", central_.port(), kHubUser, kHubPassword, "#");
  Subscriber atCamera(clients_, "camera", camPort_, kCamUser, kCamPassword, "#");
  ASSERT_TRUE(atCentral.subscribed && atCamera.subscribed);

  // Each stray message goes first; once the rule's message is through, the
  // stray one would have been too.
  ASSERT_TRUE(publish(camPort_, kCamUser, kCamPassword, "other/a", "stray out"));
  ASSERT_TRUE(publish(camPort_, kCamUser, kCamPassword, "cmd/a", "wrong way"));
  ASSERT_TRUE(publish(camPort_, kCamUser, kCamPassword, "cam/a", "out"));
  EXPECT_TRUE(atCentral.has("cam/a out")) << central_.log();
  ASSERT_TRUE(publish(central_.port(), kHubUser, kHubPassword, "other/b", "stray in"));
  ASSERT_TRUE(publish(central_.port(), kHubUser, kHubPassword, "cam/b", "wrong way"));
  ASSERT_TRUE(publish(central_.port(), kHubUser, kHubPassword, "cmd/b", "in"));
  EXPECT_TRUE(atCamera.has("cmd/b in"));

  EXPECT_EQ(atCentral.messages(), (std::vector<std::string>{"cam/a out", "other/b stray in",
                                                            "cam/b wrong way", "cmd/b in"}));
  EXPECT_EQ(atCamera.messages(), (std::vector<std::string>{"other/a stray out", "cmd/a wrong way",
                                                           "cam/a out", "cmd/b in"}));

  // The password shows nowhere: answers, downloads, the daemon's log.
  const std::string xml = daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(xml, "bridge_remote_password"), "******");
  EXPECT_EQ(element(xml, "bridge_client_id"), "cam-ACCC8E00B1D6");
  EXPECT_NE(element(xml, "connected_since"), "") << xml;
  const std::string download = daemon_.get("?downloadConfig");
  EXPECT_NE(download.find("remote_password ******"), std::string::npos) << download;
  ASSERT_NE(daemon_.output().find("bridge_remote_password"), std::string::npos);
  for (const std::string& text : {xml, download, daemon_.output()}) {
    EXPECT_EQ(text.find(kHubPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("pass%3A1"), std::string::npos) << text;
  }
  EXPECT_EQ(testing_support::fileMode(daemon_.configPath()), 0600);

  // The settings read back at the next start, and the file is what the broker runs.
  daemon_.stop();
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  EXPECT_EQ(daemon_.get("?getBridgeXML").substr(0, xml.find("<connected>")),
            xml.substr(0, xml.find("<connected>")));
  EXPECT_TRUE(connected());
}

TEST_F(BridgeTest, WrongPasswordShowsTheBrokersReasonAndNothingCrosses) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure("not the password");
  Subscriber atCentral(clients_, "central", central_.port(), kHubUser, kHubPassword, "#");
  ASSERT_TRUE(atCentral.subscribed);
  ASSERT_TRUE(publish(camPort_, kCamUser, kCamPassword, "cam/a", "held back"));

  std::string xml;
  EXPECT_TRUE(waitUntil(
      [&] {
        xml = daemon_.get("?getBridgeXML");
        return xml.find("not authorised") != std::string::npos;
      },
      30s))
      << xml;
  EXPECT_EQ(element(xml, "connected"), "false");
  // Two more refused attempts after the publish: still nothing arrived.
  size_t refusals = 0;
  for (size_t at = central_.log().find("not authorised"); at != std::string::npos;
       at = central_.log().find("not authorised", at + 1)) {
    ++refusals;
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        size_t now = 0;
        const std::string log = central_.log();
        for (size_t at = log.find("not authorised"); at != std::string::npos;
             at = log.find("not authorised", at + 1)) {
          ++now;
        }
        return now >= refusals + 2;
      },
      40s));
  EXPECT_TRUE(atCentral.messages().empty());
}

TEST_F(BridgeTest, TlsTrustsTheUploadedCaOnly) {
  TempDir pki;
  TestCa ours(pki, "ours");
  TestCa other(pki, "other");
  ASSERT_TRUE(ours.ok && other.ok && ours.sign(pki, "server"));
  central_.useTls(pki.file("server.crt"), pki.file("server.key"));
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());

  auto upload = [&](const std::string& pem) {
    return daemon_.post("?uploadBridgeCABase64", postedFile(pem));
  };
  // TLS with an uploaded CA cannot be switched on before there is one.
  EXPECT_EQ(daemon_.get("?bridge_address=127.0.0.1&bridge_topics=a%20out%201&bridge_tls=true&"
                        "bridge_tls_ca=uploaded&bridge_enabled=true"),
            "<response>OK</response><response>OK</response><response>OK</response>"
            "<response>OK</response><response>Failed: upload the CA certificate first, or check "
            "against the system's CA store</response>");
  EXPECT_EQ(upload("not a certificate\n").find("<response>Failed: the file is not a PEM"), 0u);
  EXPECT_EQ(upload(readFile(ours.cert)), "<response>true</response>");
  configure(kHubPassword, "&bridge_tls=true&bridge_tls_ca=uploaded");
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML") << central_.log();
  Subscriber atCentral(clients_, "central", central_.port(), kHubUser, kHubPassword, "#",
                       {"--cafile", ours.cert});
  ASSERT_TRUE(atCentral.subscribed);
  ASSERT_TRUE(publish(camPort_, kCamUser, kCamPassword, "cam/tls", "sealed"));
  EXPECT_TRUE(atCentral.has("cam/tls sealed"));

  EXPECT_EQ(upload(readFile(other.cert)), "<response>true</response>");
  daemon_.get("?mqtt_stop&mqtt_start");
  ASSERT_GT(daemon_.waitForBroker(camPort_, 30s), 0);
  std::string xml;
  EXPECT_TRUE(waitUntil(
      [&] {
        xml = daemon_.get("?getBridgeXML");
        return element(xml, "last_error").find("certificate verify failed") != std::string::npos;
      },
      30s))
      << xml << daemon_.output();
  EXPECT_EQ(element(xml, "connected"), "false");
}

// The link's error explains why it is down: gone once the link is up, and
// after a restart; a central broker that is not there is not reached at all.
TEST_F(BridgeTest, ErrorShowsOnlyWhileTheLinkIsDown) {
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword);
  std::string xml;
  ASSERT_TRUE(waitUntil(
      [&] {
        xml = daemon_.get("?getBridgeXML");
        return element(xml, "last_error").find("Error creating bridge") != std::string::npos;
      },
      30s))
      << xml << daemon_.get("?getBrokerLog");
  EXPECT_EQ(element(xml, "connected"), "false");

  ASSERT_TRUE(central_.start());
  ASSERT_TRUE(connected(60s)) << daemon_.get("?getBridgeXML");
  xml = daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(xml, "last_error"), "") << xml;

  ASSERT_EQ(daemon_.get("?mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  ASSERT_GT(daemon_.waitForBroker(camPort_, 30s), 0);
  // Before and after the new run connects: the old run's lines say nothing now.
  xml = daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(xml, "last_error"), "") << xml;
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(daemon_.get("?getBridgeXML"), "last_error"), "");
}

// A rollback puts back the file that ran, and the settings read from it keep
// the default client id following the serial number.
TEST_F(BridgeTest, RollbackKeepsTheDefaultClientId) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword);
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  ASSERT_TRUE(waitUntil(
      [&] { return std::atoi(element(daemon_.get("?getBrokerXML"), "uptime_s").c_str()) >= 3; },
      30s));
  const std::string good = readFile(daemon_.configPath());
  const std::string before = daemon_.get("?getBridgeXML");
  ASSERT_EQ(element(before, "bridge_client_id_default"), "true") << before;

  ASSERT_EQ(daemon_.post("?uploadConfigBase64", postedFile(good + "unknown_thing yes\n")),
            "<response>true</response>");
  daemon_.get("?mqtt_stop&mqtt_start");
  ASSERT_TRUE(waitUntil(
      [&] { return element(daemon_.get("?getBrokerXML"), "rolled_back") == "true"; }, 30s))
      << daemon_.output();
  EXPECT_EQ(readFile(daemon_.configPath()), good);
  const std::string after = daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(after, "bridge_client_id_default"), "true") << after;
  EXPECT_EQ(element(after, "bridge_client_id"), "cam-ACCC8E00B1D6") << after;
  // A later save writes the same file: nothing was pinned.
  ASSERT_EQ(daemon_.get("?saveConfig"), "<response>OK</response>");
  EXPECT_EQ(element(daemon_.get("?getBridgeXML"), "bridge_client_id_default"), "true");
}

TEST_F(BridgeTest, MessagesQueuedWhileTheLinkIsDownArriveInOrder) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword);
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  Subscriber atCentral(clients_, "central", central_.port(), kHubUser, kHubPassword, "cam/#");
  ASSERT_TRUE(atCentral.subscribed);

  central_.stop();
  ASSERT_TRUE(waitUntil([&] { return !connected(0ms); }, 30s));
  ASSERT_TRUE(runOk({"sh", "-c",
                     "seq 1 100 | mosquitto_pub -h 127.0.0.1 -p " + std::to_string(camPort_) +
                         " -u " + kCamUser + " -P '" + kCamPassword + "' -t cam/seq -q 1 -l"}));
  ASSERT_TRUE(central_.start());

  std::vector<std::string> expected;
  for (int i = 1; i <= 100; ++i) expected.push_back("cam/seq " + std::to_string(i));
  EXPECT_TRUE(waitUntil([&] { return atCentral.messages().size() >= 100; }, 60s))
      << atCentral.messages().size() << " arrived";
  EXPECT_EQ(atCentral.messages(), expected);
}

// Any account holder can choose a client id; the link's state comes only from
// the bridge's own lines, so no id can make a working link look down.
TEST_F(BridgeTest, ClientIdsCannotForgeTheLinksState) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword);
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  const std::string forged[] = {
      "my_bridge_error",
      "bridge failed rror",
      "local.cam-ACCC8E00B1D6x",
      "local.cam-ACCC8E00B1D6: x",
      "Connection Refused: not authorised",
  };
  for (const std::string& id : forged) {
    ASSERT_TRUE(runOk({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(camPort_), "-u",
                       kCamUser, "-P", kCamPassword, "-i", id, "-t", "other/x", "-m", "x"}));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string log = daemon_.get("?getBrokerLog");
        return log.find("Connection Refused: not authorised closed") != std::string::npos ||
               log.find("Connection Refused: not authorised disconnected") != std::string::npos;
      },
      30s))
      << daemon_.get("?getBrokerLog");
  const std::string xml = daemon_.get("?getBridgeXML");
  EXPECT_EQ(element(xml, "connected"), "true") << xml;
  EXPECT_EQ(element(xml, "last_error"), "") << xml;
}

// A bridge switched off keeps its settings in the file, every line of its
// block inert: the broker runs on the saved file, no rollback turns it on.
TEST_F(BridgeTest, DisabledBridgeWithCredentialsIsInert) {
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword, "&bridge_tls=true&bridge_client_id=cam-7");
  ASSERT_TRUE(daemon_.waitForGoodRun());
  EXPECT_EQ(daemon_.get("?bridge_enabled=false&saveConfig&mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response><response>OK</response>"
            "<response>OK</response>");
  const pid_t pid = daemon_.waitForBroker(camPort_, 30s);
  ASSERT_GT(pid, 0) << daemon_.output();
  const std::string saved = readFile(daemon_.configPath());
  ASSERT_TRUE(daemon_.waitForGoodRun())
      << daemon_.get("?getBrokerXML");
  const std::string broker = daemon_.get("?getBrokerXML");
  EXPECT_EQ(element(broker, "rolled_back"), "false") << broker;
  EXPECT_EQ(element(broker, "pid"), std::to_string(pid));
  EXPECT_EQ(readFile(daemon_.configPath()), saved);
  EXPECT_EQ(element(daemon_.get("?getBridgeXML"), "bridge_enabled"), "false");
  // Every line of the block is a comment.
  const size_t begin = saved.find("# BRIDGE = disabled\n");
  ASSERT_NE(begin, std::string::npos) << saved;
  size_t lines = 0;
  for (size_t at = begin; at < saved.size();) {
    size_t end = saved.find('\n', at);
    const std::string line = saved.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    EXPECT_EQ(line.compare(0, 2, "# "), 0) << line;
    ++lines;
  }
  EXPECT_GE(lines, 12u) << saved;
  EXPECT_NE(saved.find("# remote_password "), std::string::npos);
  EXPECT_EQ(testing_support::fileMode(daemon_.configPath()), 0600);
}

// Values the broker could not read in its file are refused with a reason and
// change nothing; the unusual ones it does read are taken, and it runs on them.
TEST_F(BridgeTest, ValuesTheBrokerCannotReadAreRefused) {
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  ASSERT_EQ(daemon_.get("?bridge_remote_username=ok"), "<response>OK</response>");
  const std::string before = daemon_.get("?getBridgeXML");
  const char* refused[] = {
      "bridge_remote_username=%C3%28x",
      "bridge_remote_username=u%EF%BF%BF",      // U+FFFF
      "bridge_remote_password=%FF%FE",
      "bridge_remote_password=%EF%B7%90",       // U+FDD0
      "bridge_remote_password=%C2%85",          // U+0085
      "bridge_remote_password=%F4%90%80%80",    // past U+10FFFF
      "bridge_topics=a%2F%EF%BF%BE%20out%200",  // U+FFFE
  };
  for (const char* query : refused) {
    SCOPED_TRACE(query);
    const std::string answer = daemon_.get(std::string("?") + query);
    EXPECT_EQ(answer.find("<response>Failed: "), 0u) << answer;
  }
  EXPECT_EQ(daemon_.get("?getBridgeXML"), before);

  const std::string accepted = "?bridge_address=127.0.0.1&bridge_topics=" + enc("a/caf\xC3\xA9 out 0") +
                               "&bridge_remote_username=" + enc("caf\xC3\xA9 \xE2\x80\xAE#1") +
                               "&bridge_remote_password=" + enc("#p \xF0\x9F\x98\x80 w\"'") +
                               "&bridge_port=" + std::to_string(testing_support::freePort()) +
                               "&bridge_enabled=true&saveConfig&mqtt_stop&mqtt_start";
  EXPECT_EQ(daemon_.get(accepted).find("Failed"), std::string::npos);
  ASSERT_GT(daemon_.waitForBroker(camPort_, 30s), 0) << daemon_.output();
  ASSERT_TRUE(daemon_.waitForGoodRun())
      << daemon_.get("?getBrokerXML");
  EXPECT_EQ(element(daemon_.get("?getBrokerXML"), "error"), "");
}

// An uploaded CA file: only its certificate blocks are stored; a private key
// pasted with it, or text that is not a certificate, is refused and nothing
// is stored.
TEST_F(BridgeTest, CaUploadStoresCertificatesOnly) {
  TempDir pki;
  TestCa ca(pki, "ca");
  ASSERT_TRUE(ca.ok);
  const std::string cert = readFile(ca.cert);
  const std::string key = readFile(ca.key);
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  const std::string caPath = daemon_.dir().localdata() + "/bridge_ca.pem";
  auto upload = [&](const std::string& pem) {
    return daemon_.post("?uploadBridgeCABase64", postedFile(pem));
  };

  std::string body = cert.substr(cert.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  const struct {
    std::string text;
    const char* reason;
  } refused[] = {
      {cert + key, "the file holds a private key"},
      {key + cert, "the file holds a private key"},
      {"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n",
       "a certificate block is not base64"},
      {"-----BEGIN CERTIFICATE-----\n" + body, "a certificate block is not closed"},
      {"just some text\n", "the file is not a PEM certificate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(upload(c.text).find(std::string("<response>Failed: ") + c.reason), 0u);
    EXPECT_EQ(testing_support::fileMode(caPath), -1) << "something was stored";
  }

  EXPECT_EQ(upload("Issuer: our own CA\r\n" + cert + "-- end of paste --\n"),
            "<response>true</response>");
  EXPECT_EQ(readFile(caPath), cert);
  EXPECT_EQ(element(daemon_.get("?getBridgeXML"), "bridge_ca_uploaded"), "true");
  // A later refused upload leaves the stored one.
  EXPECT_NE(upload(cert + key).find("Failed"), std::string::npos);
  EXPECT_EQ(readFile(caPath), cert);
}

// Every restart the daemon makes keeps what the broker holds: the retained
// message, the QoS 1 messages queued for an offline persistent subscriber, and
// the bridge's queue while the central broker is down.
TEST_F(BridgeTest, EveryRestartKeepsRetainedQueuedAndBridgedMessages) {
  ASSERT_TRUE(central_.start());
  daemon_.start();
  ASSERT_TRUE(daemon_.waitUntilServing());
  configure(kHubPassword);
  ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  Subscriber atCentral(clients_, "central", central_.port(), kHubUser, kHubPassword, "cam/#");
  ASSERT_TRUE(atCentral.subscribed);
  // Subscribed once, then offline: its session (clean session false) collects
  // what is published meanwhile.
  ASSERT_TRUE(Subscriber(clients_, "offline", camPort_, kCamUser, kCamPassword, "queued/#").subscribed);

  auto restartRoad = [&] {
    int port = testing_support::freePort();
    while (port == camPort_) port = testing_support::freePort();
    camPort_ = port;
    return daemon_.get("?listener=" + std::to_string(port) + "&saveConfig&mqtt_stop&mqtt_start") ==
           "<response>OK</response><response>OK</response><response>OK</response>"
           "<response>OK</response>";
  };
  auto rollback = [&] {
    const std::string rejected = readFile(daemon_.configPath()) + "no_such_directive 1\n";
    // Only a run of the whole window is one to return to.
    return daemon_.waitForGoodRun() &&
           daemon_.post("?uploadConfigBase64", postedFile(rejected)) == "<response>true</response>" &&
           daemon_.get("?mqtt_stop&mqtt_start") ==
               "<response>OK</response><response>OK</response>" &&
           waitUntil([&] { return element(daemon_.get("?getBrokerXML"), "rolled_back") == "true"; },
                     30s);
  };
  const struct {
    const char* name;
    std::function<bool()> restart;
  } restarts[] = {
      {"restart road", restartRoad},
      {"log level with restart",
       [&] {
         return daemon_.get("?MOSQUITTO_DEBUG_LEVEL=5&mqtt_stop&mqtt_start") ==
                "<MOSQUITTO_DEBUG_LEVEL>5</MOSQUITTO_DEBUG_LEVEL><response>OK</response>"
                "<response>OK</response>";
       }},
      {"rollback of a rejected upload", rollback},
      {"stop and start",
       [&] {
         return daemon_.get("?mqtt_stop&mqtt_start") ==
                "<response>OK</response><response>OK</response>";
       }},
  };
  const std::string pub = "mosquitto_pub -h 127.0.0.1 -u " + std::string(kCamUser) + " -P '" +
                          kCamPassword + "' -q 1 ";
  std::vector<std::string> bridged;
  int round = 0;
  for (const auto& c : restarts) {
    SCOPED_TRACE(c.name);
    const std::string tag = "r" + std::to_string(++round);
    const std::string port = "-p " + std::to_string(camPort_) + " ";
    ASSERT_TRUE(runOk({"sh", "-c", pub + port + "-r -t state/" + tag + " -m kept"}));
    central_.stop();
    ASSERT_TRUE(waitUntil([&] { return !connected(0ms); }, 30s));
    std::vector<std::string> queued;
    std::string lines;
    for (int i = 1; i <= 5; ++i) {
      queued.push_back("queued/" + tag + " " + std::to_string(i));
      lines += std::to_string(i) + "\n";
    }
    for (int i = 1; i <= 100; ++i) bridged.push_back("cam/" + tag + " " + std::to_string(i));
    ASSERT_TRUE(runOk({"sh", "-c", "printf '" + lines + "' | " + pub + port + "-t queued/" + tag +
                                       " -l && seq 1 100 | " + pub + port + "-t cam/" + tag +
                                       " -l"}));

    ASSERT_TRUE(c.restart());
    ASSERT_GT(daemon_.waitForBroker(camPort_, 30s), 0) << daemon_.output();

    Subscriber fresh(clients_, "fresh-" + tag, camPort_, kCamUser, kCamPassword, "state/" + tag);
    EXPECT_TRUE(fresh.has("state/" + tag + " kept")) << "the retained message is lost";
    {
      writeFile(clients_.file("offline.sub.log"), "");  // the same client id, a fresh log
      Subscriber back(clients_, "offline", camPort_, kCamUser, kCamPassword, "queued/#");
      EXPECT_TRUE(waitUntil([&] { return back.messages().size() >= queued.size(); }, 30s))
          << back.messages().size() << " of the queued messages arrived";
      EXPECT_EQ(back.messages(), queued);
    }
    ASSERT_TRUE(central_.start());
    // QoS 1 is at least once: a message the central broker had not seen
    // acknowledged when it stopped comes again. Each must arrive, in order.
    auto firstArrivals = [&] {
      std::vector<std::string> once;
      std::set<std::string> seen;
      for (const std::string& m : atCentral.messages()) {
        if (seen.insert(m).second) once.push_back(m);
      }
      return once;
    };
    EXPECT_TRUE(waitUntil([&] { return firstArrivals().size() >= bridged.size(); }, 60s))
        << firstArrivals().size() << " of " << bridged.size() << " bridged messages arrived";
    EXPECT_EQ(firstArrivals(), bridged);
    ASSERT_TRUE(connected()) << daemon_.get("?getBridgeXML");
  }
}

}  // namespace
