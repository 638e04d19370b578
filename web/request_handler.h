// The per-request logic without FastCGI: refuses requests from other sites
// (request_origin.h), splits the query into pairs, finds each pair's value (the
// query value, or for a POST the decoded upload body) and answers it through
// dispatchAction. Runs on the FastCGI thread; tests and fuzzers drive it
// directly.
#ifndef QEV_WEB_REQUEST_HANDLER_H_
#define QEV_WEB_REQUEST_HANDLER_H_

#include <cstddef>
#include <string>

#include "web/request_origin.h"
#include "web/upload_body.h"

class BrokerManager;

// Every response starts with this header block.
extern const char kResponseHeader[];

// Largest response to one request. No real use comes near it; the pairs after
// the one that would pass it are not run, and the response says so.
inline constexpr size_t kAnswerLimit = 4 * 1024 * 1024;

struct WebRequest {
  const char* method = nullptr;  // null: parameter missing
  const char* uri = nullptr;     // null: parameter missing
  RequestHeaders headers;
  // Refuse every request that changes something without same-origin proof.
  bool strictOrigin = false;
};

// The whole response (header block, name echoes, answers) for one request;
// `Status: 403 Forbidden` and nothing run for a refused one (logged).
std::string handleRequest(BrokerManager& manager, const WebRequest& request, BodyReader& body);

// A request without any of the headers that tell where it comes from, as a
// script sends it.
std::string handleRequest(BrokerManager& manager, const char* method, const char* uri,
                          BodyReader& body);

#endif  // QEV_WEB_REQUEST_HANDLER_H_
