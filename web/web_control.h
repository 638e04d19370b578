// WebControl: the FastCGI side of the control interface. The FastCGI thread
// accepts requests one at a time on the socket named by FCGI_SOCKET_NAME (each
// connection checked and time-limited first, see fastcgi_guard.h), refuses
// requests from other sites (request_origin.h), splits each request's query
// into pairs, finds each pair's value (the query value, or for a POST the
// decoded upload body) and answers it through dispatchAction.
// handleRequest is the whole per-request logic without FastCGI, so tests and
// fuzzers can drive it directly.
#ifndef QEV_WEB_WEB_CONTROL_H_
#define QEV_WEB_WEB_CONTROL_H_

#include <cstddef>
#include <string>

class BrokerManager;

// Every response starts with this header block.
extern const char kResponseHeader[];

// Largest upload body; a longer one is refused whole.
inline constexpr size_t kBodyLimit = 102400;

// Largest response to one request. No real use comes near it; the pairs after
// the one that would pass it are not run, and the response says so.
inline constexpr size_t kAnswerLimit = 4 * 1024 * 1024;

// Source of a request body. read() returns the number of bytes stored (0 at end).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual size_t read(char* buffer, size_t size) = 0;
};

class WebControl {
 public:
  WebControl();  // initialises the FastCGI library, once for the process
  WebControl(const WebControl&) = delete;
  WebControl& operator=(const WebControl&) = delete;

  // Starts the FastCGI thread, which answers every request through `manager`.
  // The thread is detached and lives as long as the process, so this object and
  // the manager must too. False, logged, when the thread could not be created.
  bool startThread(BrokerManager& manager);

 private:
  // Body of the FastCGI thread. Returns only when the socket can't be set up or
  // accepting fails.
  void serveRequests(BrokerManager& manager);

  int initStatus_;  // FCGX_Init's result
};

// The whole response (header block, name echoes, answers) for one request.
// `method` and `uri` may be null (parameter missing).
std::string handleRequest(BrokerManager& manager, const char* method, const char* uri,
                          BodyReader& body);

// The value of a value-less pair of a POST: reads the body (at most kBodyLimit
// bytes), unwraps the base64 data URI and decodes it into *value, lines ending in
// "\n". False, logged, with the error answer in *refusal when the body is longer
// than kBodyLimit, holds no data URI or its base64 does not decode.
bool readUploadValue(BodyReader& body, std::string* value, std::string* refusal);

// "%xx" escapes and "+" to space, for upload bodies.
std::string percentDecode(const std::string& text);

#endif  // QEV_WEB_WEB_CONTROL_H_
