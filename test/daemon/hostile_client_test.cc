// The daemon against hostile clients, with the real daemon, broker and nginx: a
// page of another site in the operator's browser, a local process on the
// world-writable FastCGI socket, requests built to make huge answers or to cut
// uploads, and values built to forge log lines or leak passwords.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fcgi_client.h"
#include "testing/nginx_server.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "util/process_info.h"
#include "web/web_control.h"

namespace {

using namespace std::chrono_literals;
using testing_support::dataUri;
using testing_support::fcgiBody;
using testing_support::fcgiRequest;
using testing_support::freePort;
using testing_support::localBrokerConfig;
using testing_support::mqttConnects;
using testing_support::NginxServer;
using testing_support::RawConnection;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TestDaemon;
using testing_support::waitForPort;
using testing_support::waitUntil;
using testing_support::writeFile;

constexpr const char* kControlPath = TestDaemon::kControlPath;
const char kSerial[] = "ACCC8E0F0A11";

// The body of an answer through nginx, "<HTTP status>" when it is not 200.
std::string curlBody(const std::string& url) {
  std::string output;
  runCommand({"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}", url}, &output, 30s);
  const size_t split = output.rfind('\n');
  if (split == std::string::npos) return "<no answer>";
  const std::string status = output.substr(split + 1);
  return status == "200" ? output.substr(0, split) : "<HTTP " + status + ">";
}

// A FastCGI record of request `id`, for clients that misbehave on purpose.
std::string record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0) {
  return testing_support::fcgiRecord(type, id, content, padding);
}

void sleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// A connection to the socket with a small receive buffer, for a client that
// reads its answer slowly.
int connectSlowReader(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brokerPort_ = freePort();
    daemon_ = std::make_unique<TestDaemon>(kSerial, localBrokerConfig(brokerPort_));
    ASSERT_TRUE(daemon_->createUserFile("operator", "Op3rPass"));
    daemon_->start();
    ASSERT_TRUE(daemon_->waitUntilServing()) << daemon_->output();
  }

  TestDaemon& daemon() { return *daemon_; }

  int brokerPort_ = 0;
  std::unique_ptr<TestDaemon> daemon_;
};

// Requests marked by the browser as coming from another site are refused whole;
// scripts without these headers and the page's own requests work as before.
TEST_F(HostileClientTest, CrossSiteRequestsAreRefused) {
  const std::string usersBefore = readFile(daemon().usersPath());
  const std::string query = std::string(kControlPath) + "?addUser=mallory%3Ax&allow_anonymous=true";
  const std::string forbidden =
      std::string("Status: 403 Forbidden\r\n") + kResponseHeader + "Forbidden";
  const struct {
    std::map<std::string, std::string> headers;
    const char* refusedOrigin;  // null: answered
  } cases[] = {
      {{{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_HOST", "127.0.0.1:8080"}},
       "Sec-Fetch-Site: cross-site"},
      {{{"HTTP_SEC_FETCH_SITE", "same-site"}, {"HTTP_HOST", "camera.lan"}},
       "Sec-Fetch-Site: same-site"},
      {{{"HTTP_ORIGIN", "http://127.0.0.1:9999"}, {"HTTP_HOST", "127.0.0.1:8080"}},
       "http://127.0.0.1:9999"},
      {{{"HTTP_ORIGIN", "null"}, {"HTTP_HOST", "127.0.0.1:8080"}}, "null"},
      {{{"HTTP_ORIGIN", "http://evil.example%0Aforged"}, {"HTTP_HOST", "camera"}},
       "http://evil.example%0Aforged"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> params = c.headers;
    params["REQUEST_METHOD"] = "GET";
    params["REQUEST_URI"] = query;
    EXPECT_EQ(forbidden, fcgiRequest(daemon().socketPath(), params).output) << c.refusedOrigin;
    EXPECT_TRUE(waitUntil(
        [&] {
          return daemon().output().find(std::string("Refused a cross-site request from ") +
                                        c.refusedOrigin) != std::string::npos;
        },
        10s))
        << daemon().output();
  }
  EXPECT_EQ(usersBefore, readFile(daemon().usersPath()));
  EXPECT_NE(std::string::npos, daemon().get("?getConfigXML").find("<allow_anonymous>false<"));

  // No such headers (scripts), and the page's own requests.
  const std::map<std::string, std::string> allowed[] = {
      {},
      {{"HTTP_SEC_FETCH_SITE", "same-origin"},
       {"HTTP_ORIGIN", "http://127.0.0.1:8080"},
       {"HTTP_HOST", "127.0.0.1:8080"}},
      {{"HTTP_SEC_FETCH_SITE", "none"}, {"HTTP_HOST", "camera"}},
  };
  for (const auto& headers : allowed) {
    std::map<std::string, std::string> params = headers;
    params["REQUEST_METHOD"] = "GET";
    params["REQUEST_URI"] = std::string(kControlPath) + "?getStatus";
    EXPECT_EQ("Running", fcgiBody(fcgiRequest(daemon().socketPath(), params)));
  }
}

// A local process on the socket can neither end the daemon nor hold its only
// request thread: after each abuse a request through nginx is answered.
TEST_F(HostileClientTest, SocketAbusersCannotStopTheWebServer) {
  NginxServer nginx(daemon().dir().file("nginx"), daemon().socketPath());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string status = nginx.url(std::string(kControlPath) + "?getStatus");
  ASSERT_EQ("Running", curlBody(status));
  const std::string usersBefore = readFile(daemon().usersPath());

  const std::string begin = RawConnection::beginAndParams({}).substr(0, 16);
  const std::string postHead = RawConnection::beginAndParams(
      {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", std::string(kControlPath) + "?uploadUsersBase64"}});
  // A request whose answer (about 3 MB) fills the socket buffers of a client
  // that never reads it.
  std::string manyDownloads = std::string(kControlPath) + "?getStatus";
  for (int i = 0; i < 2500; ++i) manyDownloads += "&downloadConfigBase64";
  const std::string bigAnswer =
      RawConnection::beginAndParams({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", manyDownloads}}) +
      std::string("\x01\x05\x00\x01\x00\x00\x00\x00", 8);
  const struct {
    const char* name;
    std::string bytes;
  } abuses[] = {
      // A PARAMS record announcing a value of 0x7FFFFFF0 bytes: 29 bytes in all.
      {"huge parameter length",
       begin + std::string("\x01\x04\x00\x01\x00\x05\x00\x00\x01\xFF\xFF\xFF\xF0", 13)},
      {"BEGIN_REQUEST only", begin},
      {"parameters never ended", postHead.substr(0, postHead.size() - 8)},
      {"body never sent", postHead},
      {"body never ended", postHead + std::string("\x01\x05\x00\x01\x00\x05\x00\x00", 8) + "data:"},
      {"answer never read", bigAnswer},
  };
  for (const auto& abuse : abuses) {
    RawConnection connection(daemon().socketPath());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(abuse.bytes)) << abuse.name;
    // The connection stays open and silent while the operator's request runs.
    EXPECT_EQ("Running", curlBody(status)) << abuse.name << "\n" << daemon().output();
    EXPECT_TRUE(daemon().process().running()) << abuse.name;
  }
  EXPECT_EQ(usersBefore, readFile(daemon().usersPath()));
  EXPECT_TRUE(mqttConnects(brokerPort_, "operator", "Op3rPass"));
}

// Local clients on the socket that try to end the daemon, hold its request
// thread or crowd out the web server, each while the operator asks for the
// status through nginx: the answer comes while the attack still goes on, the
// daemon runs, and nothing the attack sent is stored.
TEST_F(HostileClientTest, NoClientHoldsTheIntake) {
  NginxServer nginx(daemon().dir().file("nginx"), daemon().socketPath());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const std::string status = nginx.url(std::string(kControlPath) + "?getStatus");
  ASSERT_EQ("Running", curlBody(status));
  const std::string usersBefore = readFile(daemon().usersPath());
  const std::string socketPath = daemon().socketPath();
  const std::string upload = std::string(kControlPath) + "?uploadUsersBase64";
  const std::string postHead =
      RawConnection::beginAndParams({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", upload}});
  std::string bigQuery = std::string(kControlPath) + "?getStatus";
  for (int i = 0; i < 2500; ++i) bigQuery += "&downloadConfigBase64";
  const std::string bigRequest =
      RawConnection::beginAndParams({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", bigQuery}}) +
      record(5, 1, "");
  const auto kAttack = 12s;

  // Each attack runs until `end`, then returns.
  using Attack = std::function<void(std::chrono::steady_clock::time_point end)>;
  const auto dribble = [&](const std::string& head, const std::string& bytes,
                           std::chrono::milliseconds pause) -> Attack {
    return [=](std::chrono::steady_clock::time_point end) {
      RawConnection c(socketPath);
      c.send(head);
      for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (i < bytes.size()) c.send(bytes.substr(i, 1));
        sleepFor(pause);
      }
    };
  };
  std::string foreignRecords;
  for (int i = 0; i < 20; ++i) foreignRecords += record(5, 2, "");
  const struct {
    const char* name;
    Attack attack;
  } attacks[] = {
      {"management record announcing 4 GiB in the body",
       [&](auto end) {
         RawConnection c(socketPath);
         c.send(postHead + record(5, 1, "x") +
                record(9, 0, std::string("\x10\xFF\xFF\xFF\xF0", 5) + std::string(16, 'n')) +
                record(5, 1, ""));
         while (std::chrono::steady_clock::now() < end) sleepFor(100ms);
       }},
      {"records of another request, one every 1.5 s",
       [&](auto end) {
         RawConnection c(socketPath);
         c.send(postHead);
         while (std::chrono::steady_clock::now() < end) {
           c.send(record(5, 2, ""));
           sleepFor(1500ms);
         }
       }},
      {"padding one byte at a time",
       dribble(postHead + record(5, 1, "data:", 255).substr(0, 13), std::string(255, '\0'), 200ms)},
      {"a skipped record's content, 10 bytes a second",
       dribble(postHead + record(5, 2, std::string(65535, 'z')).substr(0, 8), std::string(65535, 'z'),
               100ms)},
      {"records at one byte a second", dribble(postHead, record(5, 1, std::string(100, 'a')), 1000ms)},
      {"slow reader of a 3 MB answer",
       [&](auto end) {
         const int fd = connectSlowReader(socketPath);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(static_cast<ssize_t>(bigRequest.size()),
                   write(fd, bigRequest.data(), bigRequest.size()));
         char buffer[4096];
         while (std::chrono::steady_clock::now() < end) {
           if (read(fd, buffer, sizeof buffer) <= 0) break;
           sleepFor(1000ms);
         }
         while (std::chrono::steady_clock::now() < end) sleepFor(100ms);
         close(fd);
       }},
      {"50 clients sending BEGIN_REQUEST only",
       [&](auto end) {
         std::vector<std::unique_ptr<RawConnection>> crowd;
         for (int i = 0; i < 50; ++i) {
           crowd.push_back(std::make_unique<RawConnection>(socketPath));
           crowd.back()->send(RawConnection::beginAndParams({}).substr(0, 16));
         }
         while (std::chrono::steady_clock::now() < end) sleepFor(100ms);
       }},
      {"answer taken, then one byte a second",
       [&](auto end) {
         RawConnection c(socketPath);
         c.send(RawConnection::beginAndParams(
                    {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", std::string(kControlPath) + "?getStatus"}}) +
                record(5, 1, ""));
         while (std::chrono::steady_clock::now() < end) {
           c.send("x");
           sleepFor(1000ms);
         }
       }},
  };
  for (const auto& a : attacks) {
    std::atomic<bool> attacking{true};
    const auto end = std::chrono::steady_clock::now() + kAttack;
    std::thread attacker([&] {
      a.attack(end);
      attacking = false;
    });
    sleepFor(1000ms);
    const std::string answer = curlBody(status);
    const bool inTime = attacking;
    attacker.join();
    EXPECT_EQ("Running", answer) << a.name << "\n" << daemon().output();
    EXPECT_TRUE(inTime) << a.name << ": answered only once the attack ended";
    ASSERT_TRUE(daemon().process().running()) << a.name << "\n" << daemon().output();
  }
  EXPECT_EQ(usersBefore, readFile(daemon().usersPath()));
  EXPECT_TRUE(mqttConnects(brokerPort_, "operator", "Op3rPass"));
}

// A body the deadline cuts is never stored: the request runs nothing, the
// client gets no success, and the log says why.
TEST_F(HostileClientTest, CutBodyIsNeverStored) {
  const std::string before = readFile(daemon().usersPath());
  const int fd = connectSlowReader(daemon().socketPath());
  ASSERT_GE(fd, 0);
  // A whole data URI, but the empty STDIN record that ends the body never comes.
  const std::string bytes =
      RawConnection::beginAndParams({{"REQUEST_METHOD", "POST"},
                                     {"REQUEST_URI", std::string(kControlPath) + "?uploadUsersBase64"}}) +
      record(5, 1, dataUri("mallory:x\n"));
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  // The daemon closes the connection without an answer.
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(std::string::npos, answer.find("<response>true</response>")) << answer;
  EXPECT_TRUE(waitUntil(
      [&] {
        return daemon().output().find("the client did not send its body in time") !=
               std::string::npos;
      },
      20s))
      << daemon().output();
  EXPECT_EQ(before, readFile(daemon().usersPath()));
  EXPECT_EQ("Running", daemon().get("?getStatus"));
}

// At level 5 the bridge's password, sent as a query value or as an upload,
// and the value of a misspelt password key leave no piece of themselves in the
// log, also when they hold no ":".
TEST_F(HostileClientTest, TraceKeepsBridgePasswordsOut) {
  ASSERT_EQ("<DEBUG_LEVEL>5</DEBUG_LEVEL>", daemon().get("?DEBUG_LEVEL=5"));
  const std::string secrets[] = {"Qv7Rk2Wm9Zt4", "Hx3Jp8Ld6Nc1", "Bf5Ts0Yg2Ue7"};
  daemon().get("?bridge_remote_username=camera7");
  daemon().get("?bridge_remote_password=" + secrets[0]);
  daemon().post("?bridge_remote_password", dataUri(secrets[1]));
  daemon().get("?bridge_remote_passwrd=" + secrets[2] + "&getStatus");
  ASSERT_EQ("Running", daemon().get("?getStatus"));

  const std::string output = daemon().output();
  EXPECT_NE(std::string::npos, output.find("Value [******]")) << output;
  for (const std::string& secret : secrets) {
    for (size_t at = 0; at + 4 <= secret.size(); ++at) {
      EXPECT_EQ(std::string::npos, output.find(secret.substr(at, 4)))
          << secret.substr(at, 4) << " of " << secret << "\n" << output;
    }
  }
}

// One request cannot make an answer past kAnswerLimit, and the daemon's memory
// comes back after it.
TEST_F(HostileClientTest, AnswersAreBounded) {
  std::string large;
  while (large.size() < 75000) large += "# a comment line of the uploaded file\n";
  ASSERT_EQ("<response>true</response>", daemon().post("?uploadConfigBase64", dataUri(large)));
  [[maybe_unused]] const long idleKb = residentKb(daemon().pid());

  std::string query = "?getStatus";
  for (int i = 0; i < 400; ++i) query += "&downloadConfig";  // 30 MB without a bound
  query += "&mqtt_stop";
  for (int round = 0; round < 3; ++round) {
    const std::string answer = daemon().get(query);
    EXPECT_LE(answer.size(), kAnswerLimit);
    EXPECT_EQ(0u, answer.rfind("Running# a comment line", 0));
    const std::string notice = "<response>Answer limit reached</response>\n";
    ASSERT_GE(answer.size(), notice.size());
    EXPECT_EQ(notice, answer.substr(answer.size() - notice.size()));
  }
  // The pairs past the limit did not run.
  EXPECT_EQ("Running", daemon().get("?getStatus"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory on purpose.
  EXPECT_LE(residentKb(daemon().pid()), idleKb + 2048) << "idle " << idleKb << " kB";
#endif
}

// A body past the limit is refused whole; it was cut and stored before.
TEST_F(HostileClientTest, OversizedUploadIsRefusedWhole) {
  const std::string before = readFile(daemon().usersPath());
  std::string accounts;
  while (accounts.size() < 76000) accounts += "someone:" + std::string(20, 'x') + "\n";
  const std::string upload = dataUri(accounts);
  ASSERT_LT(upload.size(), kBodyLimit);
  for (size_t extra : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{50000}}) {
    // Valid base64 up to the limit and beyond, so a cut would decode.
    const std::string body = std::string(kBodyLimit - upload.size(), 'x') + upload +
                             std::string(extra, 'A');
    EXPECT_EQ("<response>false</response>", daemon().post("?uploadUsersBase64", body)) << extra;
    EXPECT_EQ(before, readFile(daemon().usersPath())) << extra;
  }
  // Exactly at the limit is taken.
  const std::string atLimit = std::string(kBodyLimit - upload.size(), 'x') + upload;
  EXPECT_EQ("<response>true</response>", daemon().post("?uploadConfigBase64", atLimit));
}

// Values reach the log escaped, and a misspelt account key leaks no password.
TEST_F(HostileClientTest, LogsTellTheTruthAndKeepSecrets) {
  ASSERT_EQ("<DEBUG_LEVEL>5</DEBUG_LEVEL>", daemon().get("?DEBUG_LEVEL=5"));
  daemon().get("?allow_anonymous=false%0AThread%20stop%20success.");
  daemon().get("?adduser=eve%3AS3cretOne&addUser%3D=eve%3AS3cretTwo&passuser=eve:S3cretThree");
  daemon().get("?deleteUser=x%0DForged%20line&name=a%0Ab");
  ASSERT_EQ("Running", daemon().get("?getStatus"));

  std::istringstream lines(daemon().output());
  bool sawEscaped = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(0u, line.rfind("Thread stop success.", 0)) << line;
    EXPECT_EQ(std::string::npos, line.find("S3cret")) << line;
    EXPECT_EQ(std::string::npos, line.find('\r')) << line;
    sawEscaped |= line.find("false\\nThread stop success.") != std::string::npos;
  }
  EXPECT_TRUE(sawEscaped) << daemon().output();
  EXPECT_NE(std::string::npos, daemon().output().find("Process key [adduser], Value [eve:******]"));

  // A level that cannot be saved is in effect, and the failed save is logged,
  // at level 0 too.
  const std::string localdata = daemon().dir().localdata();
  ASSERT_EQ(0, chmod(localdata.c_str(), 0555));
  EXPECT_EQ("<DEBUG_LEVEL>0</DEBUG_LEVEL>", daemon().get("?DEBUG_LEVEL=0"));
  EXPECT_EQ("<DEBUG_LEVEL>3</DEBUG_LEVEL>", daemon().get("?DEBUG_LEVEL=3"));
  chmod(localdata.c_str(), 0755);
  const std::string output = daemon().output();
  EXPECT_NE(std::string::npos,
            output.find("Can't save DEBUG_LEVEL=0: the level is lost at the next start"))
      << output;
  EXPECT_NE(std::string::npos,
            output.find("Can't save DEBUG_LEVEL=3: the level is lost at the next start"));
}

}  // namespace
