// A long run of mixed requests through nginx against the real daemon: after the
// first 1,000 requests its memory and its open descriptors must not grow any
// more over the next 9,000.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/nginx_server.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "util/process_info.h"

namespace {

using namespace std::chrono_literals;
using testing_support::dataUri;
using testing_support::descriptorsOf;
using testing_support::emulated;
using testing_support::escapePlus;
using testing_support::findProcesses;
using testing_support::freePort;
using testing_support::HttpReply;
using testing_support::localBrokerConfig;
using testing_support::NginxServer;
using testing_support::parseHttpReply;
using testing_support::readFile;
using testing_support::TestDaemon;
using testing_support::waitUntil;

const char kControl[] = "/local/mqttbroker_qev/control.cgi?";

// One HTTP/1.0 request on a fresh loopback connection; status 0 on failure.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = "") {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval timeout = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (method == "POST") {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return parseHttpReply(response);
}

// The daemon's descriptors once no request is in flight. libfcgi closes a
// finished connection only after the web server has closed its end, so the
// answer may reach the client while the daemon still holds that connection;
// a listing taken then shows one descriptor more that is no leak. Two
// listings 100 ms apart that agree mean the daemon is idle; a leaked
// descriptor stays in both.
std::map<int, std::string> idleDescriptors(pid_t pid) {
  std::map<int, std::string> previous = descriptorsOf(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::map<int, std::string> current = descriptorsOf(pid);
    if (current == previous) break;
    previous = current;
  }
  return previous;
}

std::string describe(const std::map<int, std::string>& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}

TEST(RequestLoadTest, TenThousandMixedRequestsLeakNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
  const int brokerPort = freePort();
  const std::string config = localBrokerConfig(brokerPort);
  TestDaemon daemon("ACCC8E001000", config);
  ASSERT_TRUE(daemon.createUserFile("probe", "probe pw"));
  daemon.start();

  NginxServer nginx(daemon.dir().file("nginx"), daemon.socketPath());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  const int httpPort = nginx.port();
  auto serving = [&] {
    return httpRequest(httpPort, "GET", kControl + std::string("getStatus")).body == "Running";
  };
  ASSERT_TRUE(waitUntil(serving, 30s)) << daemon.output() << nginx.errorLog();

  // Every kind of request, cheap ones often; the costly ones (a file write, a
  // password tool run, a broker restart) now and then, but all of them within
  // the first thousand.
  struct Request {
    const char* method;
    std::string query;
    std::string body;
    int every;  // sent when i % every == offset
    int offset;
  };
  const std::vector<Request> mix = {
      {"GET", "getStatus", "", 1, 0},
      {"GET", "getStatusXML", "", 2, 0},
      {"GET", "getConfigXML", "", 3, 0},
      {"GET", "getUsersXML", "", 5, 0},
      {"GET", "listener=" + std::to_string(brokerPort) + "&max_connections=100", "", 7, 0},
      {"GET", "downloadConfigBase64&downloadUsers", "", 11, 0},
      {"GET", "name=load&unknownKey=1&allow_anonymous=false", "", 13, 0},
      {"GET", "info", "", 17, 0},
      {"POST", "uploadConfigBase64", "f=" + escapePlus(dataUri(config)), 100, 50},
      {"GET", "addUser=loaduser:loadpw", "", 500, 100},
      {"GET", "deleteUser=loaduser", "", 500, 101},
      {"GET", "mqtt_stop&mqtt_start", "", 2500, 500},
  };

  const pid_t pid = daemon.pid();
  long rssAfterWarmUp = 0;
  std::map<int, std::string> fdsAfterWarmUp;
  int failures = 0;
  for (int i = 0; i < 10000; ++i) {
    for (const Request& r : mix) {
      if (i % r.every != r.offset) continue;
      HttpReply reply = httpRequest(httpPort, r.method, kControl + r.query, r.body);
      if (reply.status != 200 || reply.body.empty()) {
        if (++failures <= 5) {
          ADD_FAILURE() << r.query << " -> " << reply.status << " " << reply.body;
        }
      }
    }
    if (i == 999) {
      rssAfterWarmUp = residentKb(pid);
      fdsAfterWarmUp = idleDescriptors(pid);
    }
  }
  ASSERT_EQ(failures, 0) << nginx.errorLog();
  // Let a broker restart of the last batch settle before counting.
  ASSERT_TRUE(waitUntil([&] { return findProcesses("mosquitto", pid).size() == 1; }, 30s));

  const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  const std::map<int, std::string> fdsAtEnd = idleDescriptors(pid);
  EXPECT_EQ(fdsAtEnd.size(), fdsAfterWarmUp.size())
      << "after 1,000 requests:\n" << describe(fdsAfterWarmUp) << "after 10,000:\n"
      << describe(fdsAtEnd);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own allocators hold freed memory back; leaks are theirs to find.
#else
  if (!emulated()) {
    EXPECT_LE(residentKb(pid), rssAfterWarmUp + 2 * pageKb)
        << "RSS after 1,000 requests " << rssAfterWarmUp << " kB";
  }
#endif
  RecordProperty("rss_kb_after_1000", static_cast<int>(rssAfterWarmUp));
  RecordProperty("rss_kb_after_10000", static_cast<int>(residentKb(pid)));

  const int status = daemon.stop();
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
}

}  // namespace
