// WebControl: the FastCGI thread of the control interface. It serves the
// socket named by FCGI_SOCKET_NAME through the intake (fastcgi_intake.h), which
// hands each complete, checked request to the per-request logic
// (request_handler.h) and writes its answer back.
#ifndef QEV_WEB_WEB_CONTROL_H_
#define QEV_WEB_WEB_CONTROL_H_

#include "web/request_handler.h"
#include "web/upload_body.h"

class BrokerManager;
class FastcgiRequest;

class WebControl {
 public:
  WebControl() = default;
  WebControl(const WebControl&) = delete;
  WebControl& operator=(const WebControl&) = delete;

  // Starts the FastCGI thread, which answers every request through `manager`;
  // with `strictOrigin` a request that changes something needs same-origin
  // proof (request_origin.h). The thread is detached and lives as long as the
  // process, so this object and the manager must too. False, logged, when the
  // thread could not be created.
  bool startThread(BrokerManager& manager, bool strictOrigin);

 private:
  // Body of the FastCGI thread. Returns only when the socket can't be set up or
  // accepting fails.
  void serveRequests(BrokerManager& manager, bool strictOrigin);
};

// The answer to one complete FastCGI request: its parameters read into a
// WebRequest, its body handed to handleRequest. Whatever throws leaves an empty
// answer, logged.
std::string answerFastcgiRequest(BrokerManager& manager, const FastcgiRequest& request,
                                 bool strictOrigin);

#endif  // QEV_WEB_WEB_CONTROL_H_
