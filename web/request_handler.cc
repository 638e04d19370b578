// The per-request logic (see request_handler.h).
#include "web/request_handler.h"

#include <cstring>
#include <exception>

#include "broker/broker_manager.h"
#include "util/log.h"
#include "web/dispatcher.h"
#include "web/query_pairs.h"
#include "web/trace_redaction.h"

const char kResponseHeader[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

namespace {

// "<reponse>" is no typo to fix: callers match the text as it is.
const char kCatchFileError[] = "<reponse>Error Catch - file error</response>\n";
const char kAnswerLimitReached[] = "<response>Answer limit reached</response>\n";
const char kForbiddenStatus[] = "Status: 403 Forbidden\r\n";
// Room for the answers of a pair and of the next one, whose action beginAhead
// may have begun: both are short texts.
constexpr size_t kAheadRoom = 1024;
constexpr size_t kAnswerReserve = 512;

// Answers are text: like a "%s" write, each ends at its first NUL byte.
void appendText(std::string* out, const std::string& text) { out->append(text.c_str()); }

// A pair without "=" in a POST takes the upload body as its value; in any other
// request it has the empty value.
bool takesUploadBody(const char* method, const UriQueryListA& pair) {
  return pair.value == nullptr && method != nullptr && std::strcmp(method, "POST") == 0;
}

void tracePair(const std::string& key, const UriQueryListA& pair, const std::string& value,
               const std::string& answer) {
  if (pair.value != nullptr) {
    DIAG_LOG(kLogTrace, "Process key [%s], Value [%s]", escapeForLog(key).c_str(),
             loggableValue(key, value).c_str());
  } else {
    DIAG_LOG(kLogTrace, "Process key [%s]", escapeForLog(key).c_str());
  }
  DIAG_LOG(kLogTrace, "Process response [%s]", loggableAnswer(key, value, answer).c_str());
}

std::string processPair(BrokerManager& manager, const char* method, const UriQueryListA& pair,
                        BodyReader& body) {
  const std::string key = pair.key ? pair.key : "";
  // Step 1: the value.
  const bool upload = takesUploadBody(method, pair);
  std::string value;
  std::string answer;
  bool ready = true;  // false: the body was refused, `answer` says why
  if (pair.value != nullptr) {
    value = pair.value;
  } else if (upload) {
    DIAG_LOG(kLogEvent, "POST");
    ready = readUploadValue(body, &value, &answer);
  }

  // Step 2: the answer. Whatever throws while an upload is handled becomes its
  // error answer; for other pairs the request loop reports it.
  if (ready && upload) {
    try {
      answer = dispatchAction(manager, key, value);
    } catch (...) {
      DIAG_LOG(kLogFailure, "Upload file error");
      answer = kCatchFileError;
    }
  } else if (ready) {
    answer = dispatchAction(manager, key, value);
  }
  tracePair(key, pair, value, answer);
  return answer;
}

// Appends an answer unless the response would grow past kAnswerLimit; then the
// notice goes in its place, and false tells the caller to run no more pairs.
bool appendBounded(std::string* out, const std::string& answer) {
  const size_t length = std::strlen(answer.c_str());
  if (out->size() + length > kAnswerLimit) {
    DIAG_LOG(kLogFailure, "Answer limit of %zu bytes reached; the remaining pairs are not run",
             kAnswerLimit);
    out->append(kAnswerLimitReached);
    return false;
  }
  appendText(out, answer);
  return true;
}

std::string forbiddenResponse() {
  return std::string(kForbiddenStatus) + kResponseHeader + "Forbidden";
}

// Whether the request may run: a request from another site never, a request
// that changes something only with the proof stateChangeRefusal asks for.
bool mayRun(const WebRequest& request, const QueryPairs& pairs) {
  const RequestHeaders& h = request.headers;
  std::string refusedOrigin;
  if (isCrossSiteRequest(h.secFetchSite, h.origin, h.host, &refusedOrigin)) {
    DIAG_LOG(kLogFailure, "Refused a cross-site request from %s",
             escapeForLog(refusedOrigin).c_str());
    return false;
  }
  for (const UriQueryListA* pair = pairs.first(); pair != nullptr; pair = pair->next) {
    if (!changesState(pair->key)) continue;
    const char* why = stateChangeRefusal(h, request.strictOrigin);
    if (why == nullptr) return true;
    DIAG_LOG(kLogFailure, "Refused a request that changes %s: %s (Referer %s)",
             escapeForLog(pair->key).c_str(), why,
             h.referer ? escapeForLog(h.referer).c_str() : "none");
    return false;
  }
  return true;
}

void runPairs(BrokerManager& manager, const char* method, const QueryPairs& pairs,
              BodyReader& body, std::string* out) {
  for (const UriQueryListA* pair = pairs.first(); pair != nullptr; pair = pair->next) {
    if (pair->key != nullptr && std::strcmp(pair->key, "name") == 0 && pair->value != nullptr) {
      *out += pair->value;
    }
  }
  for (const UriQueryListA* pair = pairs.first(); pair != nullptr; pair = pair->next) {
    // The next pair is sure to run when it reads no body and both answers fit.
    const UriQueryListA* next = pair->next;
    if (pair->key != nullptr && next != nullptr && next->key != nullptr &&
        !takesUploadBody(method, *next) && out->size() + kAheadRoom <= kAnswerLimit) {
      beginAhead(manager, pair->key, next->key);
    }
    // One failing action must not cost the answers of the others.
    try {
      if (!appendBounded(out, processPair(manager, method, *pair, body))) break;
    } catch (const std::exception& e) {
      DIAG_LOG(kLogFailure, "Request failed: %s", e.what());
    }
  }
}

}  // namespace

std::string handleRequest(BrokerManager& manager, const WebRequest& request, BodyReader& body) {
  const char* method = request.method;
  const char* uri = request.uri;
  // Room for the header and the common answers at once, instead of growing the
  // string several times per request.
  std::string out;
  out.reserve(kAnswerReserve);
  out = kResponseHeader;
  // The redacted URI costs allocations on every request; build it only when the
  // trace lines that show it are emitted.
  const bool tracing = debugLevel.load() > kLogTrace;
  std::string uriForLog;
  if (tracing) {
    DIAG_LOG(kLogTrace, "Request_method: %s", method ? method : "");
    if (uri != nullptr) uriForLog = loggableUri(uri);
    DIAG_LOG(kLogTrace, "Parsing URI: %s", uriForLog.c_str());
  }

  QueryPairs pairs;
  const QueryPairs::Result parsed = uri == nullptr ? QueryPairs::Result::kBadUri : pairs.parse(uri);
  if (!mayRun(request, pairs)) return forbiddenResponse();
  if (parsed == QueryPairs::Result::kBadUri) {
    out += "Failed to parse URI";
    return out;
  }
  if (tracing) DIAG_LOG(kLogTrace, "URI: %s", uriForLog.c_str());
  if (parsed == QueryPairs::Result::kNoQuery) {
    out += "Failed to parse query";
    return out;
  }
  runPairs(manager, method, pairs, body, &out);
  return out;
}

std::string handleRequest(BrokerManager& manager, const char* method, const char* uri,
                          BodyReader& body) {
  WebRequest request;
  request.method = method;
  request.uri = uri;
  return handleRequest(manager, request, body);
}
