// nginx for tests (see nginx_server.h).
#include "testing/nginx_server.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace testing_support {

// Everything before the first blank line, kept through the last header's "\r\n", is the head and
// the rest the body: for "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", %*s skips "1.1" and status becomes
// 200. With no blank line every field stays empty and status stays 0.
HttpReply parseHttpReply(const std::string& response) {
  HttpReply reply;
  size_t split = response.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.headers = response.substr(0, split + 2);
  reply.body = response.substr(split + 4);
  std::sscanf(reply.headers.c_str(), "HTTP/%*s %d", &reply.status);
  return reply;
}

NginxServer::NginxServer(const std::string& runDir, const std::string& fastCgiSocket)
    : port_(freePort()), runDir_(runDir) {
  const std::string conf = renderTemplate(
      "web/nginx.conf.in", {"PORT=" + std::to_string(port_), "RUN_DIR=" + runDir_,
                            "SOCKET=" + fastCgiSocket, "HTML_DIR=" + std::string(QEV_SOURCE_DIR) + "/html"});
  runCommand({"mkdir", "-p", runDir_ + "/nginx-temp"});
  writeFile(runDir_ + "/nginx.conf", conf);
  ChildProcess::Options options;
  options.logPath = runDir_ + "/stdout.log";
  // The configuration file is written before nginx starts because -c reads it at launch; -p makes
  // runDir_ nginx's prefix and -e sends its error log there too.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"nginx", "-p", runDir_, "-e", runDir_ + "/nginx-error.log", "-c",
                               runDir_ + "/nginx.conf"},
      options);
  // A port that stays closed throws nothing; ready_ is simply false, so a test checks ready()
  // before using the server.
  ready_ = waitForPort(port_, std::chrono::seconds(20));
}

NginxServer::~NginxServer() {
  process_->signal(SIGTERM);
  // If nginx outlives the 20 s, the ChildProcess destructor that runs next kills its process group
  // with SIGKILL.
  process_->wait(std::chrono::seconds(20));
}

std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::errorLog() const { return readFile(runDir_ + "/nginx-error.log"); }

}  // namespace testing_support
