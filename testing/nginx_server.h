// A real nginx in front of the daemon for tests: the project's own
// web/nginx.conf.in rendered for a free loopback port, a given FastCGI socket
// and the source tree's html/, with everything nginx writes in one directory.
#ifndef QEV_TESTING_NGINX_SERVER_H_
#define QEV_TESTING_NGINX_SERVER_H_

#include <memory>
#include <string>

#include "testing/test_support.h"

namespace testing_support {

// An HTTP answer as a client saw it: status 0 when it held no head.
struct HttpReply {
  int status = 0;
  std::string headers;  // the status line and header lines, each ending "\r\n"
  std::string body;
};
// Splits a whole HTTP response into its status, head and body.
HttpReply parseHttpReply(const std::string& response);

// Starts nginx on construction and waits (up to 20 s) for its port; stopped with
// SIGTERM on destruction.
class NginxServer {
 public:
  // `runDir` is created and holds the configuration, logs and temporary files.
  NginxServer(const std::string& runDir, const std::string& fastCgiSocket);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string errorLog() const;

 private:
  int port_;
  std::string runDir_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace testing_support

#endif  // QEV_TESTING_NGINX_SERVER_H_
