// The FastCGI thread: opens the socket, serves it through the intake, and turns
// each complete request's parameters into the per-request logic's input.
#include "web/web_control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "broker/broker_manager.h"
#include "util/log.h"
#include "web/dispatcher.h"
#include "web/fastcgi_intake.h"
#include "web/fastcgi_record.h"

namespace {

// The parameters the answer needs, each NUL-terminated for the per-request
// logic; the first of equal names counts.
class RequestParams {
 public:
  explicit RequestParams(const std::string& stream) {
    fastcgi::forEachPair(stream, [this](std::string_view name, std::string_view value) {
      // All wanted names start with "R" or "H"; most of nginx's do not.
      if (name.empty() || (name[0] != 'R' && name[0] != 'H')) return;
      for (size_t i = 0; i < kCount; ++i) {
        if (!present_[i] && name == kNames[i]) {
          values_[i].assign(value.data(), value.size());
          present_[i] = true;
          return;
        }
      }
    });
  }

  WebRequest request(bool strictOrigin) const {
    WebRequest request;
    request.method = get(0);
    request.uri = get(1);
    request.headers.host = get(2);
    request.headers.origin = get(3);
    request.headers.secFetchSite = get(4);
    request.headers.referer = get(5);
    request.headers.userAgent = get(6);
    request.headers.accept = get(7);
    request.strictOrigin = strictOrigin;
    return request;
  }

 private:
  static constexpr size_t kCount = 8;
  static constexpr std::string_view kNames[kCount] = {
      "REQUEST_METHOD", "REQUEST_URI",  "HTTP_HOST",       "HTTP_ORIGIN",
      "HTTP_SEC_FETCH_SITE", "HTTP_REFERER", "HTTP_USER_AGENT", "HTTP_ACCEPT"};

  const char* get(size_t i) const { return present_[i] ? values_[i].c_str() : nullptr; }

  std::string values_[kCount];
  bool present_[kCount] = {};
};

}  // namespace

std::string answerFastcgiRequest(BrokerManager& manager, const FastcgiRequest& request,
                                 bool strictOrigin) {
  try {
    const RequestParams params(request.params());
    MemoryBody body(request.body());
    return handleRequest(manager, params.request(strictOrigin), body);
  } catch (const std::exception& e) {
    DIAG_LOG(kLogFailure, "Request failed: %s", e.what());
  } catch (...) {
    DIAG_LOG(kLogFailure, "Request failed");
  }
  return std::string();
}

bool WebControl::startThread(BrokerManager& manager, bool strictOrigin) {
  try {
    std::thread(&WebControl::serveRequests, this, std::ref(manager), strictOrigin).detach();
  } catch (const std::system_error& e) {
    DIAG_LOG(kLogFailure, "Can't start the FastCGI thread: %s", e.what());
    return false;
  }
  return true;
}

void WebControl::serveRequests(BrokerManager& manager, bool strictOrigin) {
  const char* socketPath = std::getenv("FCGI_SOCKET_NAME");
  threadTaskId = static_cast<int32_t>(syscall(SYS_gettid));
  DIAG_LOG(kLogEvent, "FastCGI Thread PID:%d\n", threadTaskId.load());
  if (socketPath == nullptr) {
    DIAG_LOG(kLogFailure, "Failed to get environment variable FCGI_SOCKET_NAME");
    return;
  }
  DIAG_LOG(kLogTrace, "Socket: %s\n", socketPath);
  // A client that goes away before its answer is written must cost a failed
  // write, not the process. Children get default dispositions back when spawned.
  signal(SIGPIPE, SIG_IGN);

  const int socket = openListenSocket(socketPath);
  if (socket < 0) return;
  if (strictOrigin) DIAG_LOG(kLogEvent, "Strict origin checks are on");
  FastcgiIntake intake(socket, kBodyLimit + 1, [&](const FastcgiRequest& request) {
    return answerFastcgiRequest(manager, request, strictOrigin);
  });
  // "FactCGI" is no typo to fix: log readers match the line as it is.
  DIAG_LOG(kLogTrace, "Starting FactCGI loop");
  intake.run();
  close(socket);
}
