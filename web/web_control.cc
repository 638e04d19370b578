// The FastCGI thread: accepts the web server's requests one at a time, runs each
// query pair through dispatchAction and writes the answers back, after the
// header block the web server needs to accept the response.
#include "web/web_control.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "broker/broker_manager.h"
#include "util/base64.h"
#include "util/log.h"
#include "web/dispatcher.h"
#include "web/fastcgi_guard.h"
#include "web/request_origin.h"

const char kResponseHeader[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

namespace {

const char kBase64Marker[] = ";base64,";
const char kBase64FileError[] = "<reponse>Base64 file error</response>\n";
const char kCatchFileError[] = "<reponse>Error Catch - file error</response>\n";
const char kBodyTooLong[] = "<response>false</response>";
const char kAnswerLimitReached[] = "<response>Answer limit reached</response>\n";
// Room for the answers of a pair and of the next one, whose action beginAhead
// may have begun: both are short texts.
constexpr size_t kAheadRoom = 1024;
const char kForbiddenStatus[] = "Status: 403 Forbidden\r\n";
// Answers go to libfcgi in pieces of this size: its length argument is an int.
const size_t kWritePiece = 64 * 1024;
// After an answer this large the heap is handed back to the system, so one
// big request does not keep the daemon's memory high.
const size_t kTrimAfter = 1024 * 1024;
const int kListenBacklog = 20;
const size_t kAnswerReserve = 512;

// Answers are text: like a "%s" write, each ends at its first NUL byte.
void appendText(std::string* out, const std::string& text) { out->append(text.c_str()); }

bool isAccountKey(const std::string& key) {
  return key == "addUser" || key == "passUser" || key == "bridge_remote_password";
}

bool isDispatcherKey(const std::string& key) {
  static const std::vector<std::string> list = dispatcherKeys();
  static const std::set<std::string> keys(list.begin(), list.end());
  return keys.count(key) != 0;
}

// Account values, and the values of keys the dispatcher does not know (a
// misspelt addUser carries a password just the same), lose what follows ":".
bool hidesPassword(const std::string& key, const std::string& value) {
  return isAccountKey(key) || (!isDispatcherKey(key) && value.find(':') != std::string::npos);
}

// The value without a password: the bridge's hidden whole, an account's after ":".
std::string hiddenValue(const std::string& key, const std::string& value) {
  if (key == "bridge_remote_password") return "******";
  return hidesPassword(key, value) ? redactAccountValue(value) : value;
}

// The value as trace lines may show it: without a password, one line.
std::string loggableValue(const std::string& key, const std::string& value) {
  return escapeForLog(hiddenValue(key, value));
}

// An answer as trace lines may show it: an unknown key's answer repeats the
// value, password included.
std::string loggableAnswer(const std::string& key, const std::string& value,
                           const std::string& answer) {
  if (isAccountKey(key) || !hidesPassword(key, value)) return escapeForLog(answer);
  std::string hidden = answer;
  const size_t at = hidden.find(value);
  if (at != std::string::npos) hidden.replace(at, value.size(), redactAccountValue(value));
  return escapeForLog(hidden);
}

// The request URI for the trace lines, with the password of every addUser and
// passUser pair replaced, since the raw query carries it in clear.
std::string loggableUri(const std::string& uri) {
  size_t queryStart = uri.find('?');
  if (queryStart == std::string::npos) return escapeForLog(uri);
  size_t queryEnd = uri.find('#', queryStart);
  if (queryEnd == std::string::npos) queryEnd = uri.size();

  std::string result = uri.substr(0, queryStart + 1);
  size_t pos = queryStart + 1;
  while (true) {
    size_t end = uri.find('&', pos);
    if (end == std::string::npos || end > queryEnd) end = queryEnd;
    std::string pair = uri.substr(pos, end - pos);
    size_t equals = pair.find('=');
    if (equals != std::string::npos && hidesPassword(percentDecode(pair.substr(0, equals)),
                                                     percentDecode(pair.substr(equals + 1)))) {
      pair = pair.substr(0, equals + 1) +
             hiddenValue(percentDecode(pair.substr(0, equals)),
                         percentDecode(pair.substr(equals + 1)));
    }
    result += pair;
    if (end == queryEnd) break;
    result += '&';
    pos = end + 1;
  }
  return escapeForLog(result + uri.substr(queryEnd));
}

// Splits the decoded upload into lines and drops every control character, so a
// file sent with "\r\n" line ends is stored with "\n".
std::string cleanLines(const std::string& decoded) {
  std::string value;
  size_t pos = 0;
  while (pos < decoded.size()) {
    size_t end = decoded.find('\n', pos);
    if (end == std::string::npos) end = decoded.size();
    for (size_t i = pos; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(decoded[i]);
      if (c >= 0x20 && c != 0x7F) value += static_cast<char>(c);
    }
    value += '\n';
    pos = end + 1;
  }
  return value;
}

// A pair without "=" in a POST takes the upload body as its value; in any other
// request it has the empty value.
bool takesUploadBody(const char* method, const UriQueryListA& pair) {
  return pair.value == nullptr && method != nullptr && std::strcmp(method, "POST") == 0;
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

  if (pair.value != nullptr) {
    DIAG_LOG(kLogTrace, "Process key [%s], Value [%s]", escapeForLog(key).c_str(),
             loggableValue(key, value).c_str());
  } else {
    DIAG_LOG(kLogTrace, "Process key [%s]", escapeForLog(key).c_str());
  }
  DIAG_LOG(kLogTrace, "Process response [%s]", loggableAnswer(key, value, answer).c_str());
  return answer;
}

// Memory for uriparser's nodes of one request. The parse of a usual request
// (its path segments, its pairs and their copies) fits in a block on the stack,
// so it costs no malloc; what does not fit comes from malloc. Blocks are freed
// with the arena.
class RequestArena {
 public:
  RequestArena() : memory_{allocate, allocateZeroed, reallocate, reallocateArray, release, this} {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  UriMemoryManager* memory() { return &memory_; }

 private:
  // Each block starts with its size, for realloc.
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kHeader = kAlign;

  static RequestArena* self(UriMemoryManager* memory) {
    return static_cast<RequestArena*>(memory->userData);
  }
  bool owns(const void* block) const {
    const char* at = static_cast<const char*>(block);
    return at >= buffer_ && at < buffer_ + sizeof buffer_;
  }

  static void* allocate(UriMemoryManager* memory, size_t size) {
    RequestArena* arena = self(memory);
    const size_t needed = kHeader + (size + kAlign - 1) / kAlign * kAlign;
    if (size > sizeof arena->buffer_ || needed > sizeof arena->buffer_ - arena->used_) {
      return std::malloc(size);
    }
    char* block = arena->buffer_ + arena->used_;
    arena->used_ += needed;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }
  static void* allocateZeroed(UriMemoryManager* memory, size_t count, size_t size) {
    return uriEmulateCalloc(memory, count, size);
  }
  static void* reallocate(UriMemoryManager* memory, void* block, size_t size) {
    if (block == nullptr) return allocate(memory, size);
    if (!self(memory)->owns(block)) return std::realloc(block, size);
    size_t old = 0;
    std::memcpy(&old, static_cast<char*>(block) - kHeader, sizeof old);
    void* moved = allocate(memory, size);
    if (moved != nullptr) std::memcpy(moved, block, old < size ? old : size);
    return moved;
  }
  static void* reallocateArray(UriMemoryManager* memory, void* block, size_t count, size_t size) {
    return uriEmulateReallocarray(memory, block, count, size);
  }
  static void release(UriMemoryManager* memory, void* block) {
    if (!self(memory)->owns(block)) std::free(block);
  }

  alignas(std::max_align_t) char buffer_[2048];
  size_t used_ = 0;
  UriMemoryManager memory_;
};

class ParsedUri {
 public:
  explicit ParsedUri(RequestArena& arena) : arena_(arena) { std::memset(&uri_, 0, sizeof(uri_)); }
  // A failed parse has already released what it allocated.
  ~ParsedUri() {
    if (parsed_) uriFreeUriMembersMmA(&uri_, arena_.memory());
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool parse(const char* text) {
    const char* errorPos = nullptr;
    parsed_ = uriParseSingleUriExMmA(&uri_, text, text + std::strlen(text), &errorPos,
                                     arena_.memory()) == URI_SUCCESS;
    return parsed_;
  }
  const UriTextRangeA& query() const { return uri_.query; }

 private:
  RequestArena& arena_;
  UriUriA uri_;
  bool parsed_ = false;
};

class QueryList {
 public:
  explicit QueryList(RequestArena& arena) : arena_(arena) {}
  ~QueryList() { uriFreeQueryListMmA(list_, arena_.memory()); }
  QueryList(const QueryList&) = delete;
  QueryList& operator=(const QueryList&) = delete;

  // Splits the query into pairs, "+" read as a space.
  bool dissect(const UriTextRangeA& query, int* count) {
    return uriDissectQueryMallocExMmA(&list_, count, query.first, query.afterLast, URI_TRUE,
                                      URI_BR_DONT_TOUCH, arena_.memory()) == URI_SUCCESS;
  }
  const UriQueryListA* first() const { return list_; }

 private:
  RequestArena& arena_;
  UriQueryListA* list_ = nullptr;
};

// The body of a request, read within kRequestDeadline of the first read: a
// client that sends it slowly, or never, gets an end of body instead of the
// thread. Bytes libfcgi holds already come at once; otherwise one byte is asked
// for, under a read timeout of the time left, so that no read waits past it.
class FcgiBodyReader : public BodyReader {
 public:
  FcgiBodyReader(FCGX_Stream* in, int fd) : in_(in), fd_(fd) {}
  size_t read(char* buffer, size_t size) override {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      deadline_ = now + kRequestDeadline;
      started_ = true;
    }
    size_t piece = in_->stop > in_->rdNext ? static_cast<size_t>(in_->stop - in_->rdNext) : 0;
    if (piece == 0) {
      if (now >= deadline_) {
        DIAG_LOG(kLogFailure, "Request body not complete in time");
        return 0;
      }
      setReadTimeout(fd_, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
      piece = 1;
    }
    int got = FCGX_GetStr(buffer, static_cast<int>(std::min(size, piece)), in_);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  FCGX_Stream* in_;
  int fd_;
  bool started_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Writes the answer in pieces, within kAnswerDeadline. False when the client
// did not take it all.
bool writeAnswer(const std::string& answer, FCGX_Stream* out) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (size_t pos = 0; pos < answer.size(); pos += kWritePiece) {
    const size_t piece = std::min(kWritePiece, answer.size() - pos);
    if (std::chrono::steady_clock::now() > deadline ||
        FCGX_PutStr(answer.data() + pos, static_cast<int>(piece), out) != static_cast<int>(piece)) {
      return false;
    }
  }
  return true;
}

// Ends the request. A connection that is not kept gets its last records, then
// the bounded drain, and is closed without libfcgi's own drain, which waits on
// as long as the client keeps sending. A client that did not take its answer
// is cut off at once: each closing record would wait the write timeout again.
void finishRequest(FCGX_Request& request, bool answered) {
  if (!answered) {
    shutdown(request.ipcFd, SHUT_RDWR);
    request.keepConnection = 0;
  }
  if (!request.keepConnection) {
    FCGX_FClose(request.err);
    FCGX_FClose(request.out);
    drainConnection(request.ipcFd);
    request.detached = 1;
  }
  FCGX_Finish_r(&request);
}

// The parameters the answer needs, found in one pass over libfcgi's list
// instead of one search of the whole list per name.
struct RequestParams {
  const char* method = nullptr;
  const char* uri = nullptr;
  const char* fetchSite = nullptr;
  const char* origin = nullptr;
  const char* host = nullptr;
};

RequestParams requestParams(const FCGX_ParamArray envp) {
  static const struct {
    const char* prefix;  // "NAME="
    size_t length;
    const char* RequestParams::*field;
  } kWanted[] = {
      {"REQUEST_METHOD=", 15, &RequestParams::method},
      {"REQUEST_URI=", 12, &RequestParams::uri},
      {"HTTP_SEC_FETCH_SITE=", 20, &RequestParams::fetchSite},
      {"HTTP_ORIGIN=", 12, &RequestParams::origin},
      {"HTTP_HOST=", 10, &RequestParams::host},
  };
  RequestParams params;
  for (const char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    // All wanted names start with "R" or "H"; most of nginx's do not.
    if ((*entry)[0] != 'R' && (*entry)[0] != 'H') continue;
    for (const auto& wanted : kWanted) {
      // The first of equal names counts, as with FCGX_GetParam.
      if (params.*wanted.field == nullptr &&
          std::strncmp(*entry, wanted.prefix, wanted.length) == 0) {
        params.*wanted.field = *entry + wanted.length;
        break;
      }
    }
  }
  return params;
}

// The 403 answer to a request from another site.
std::string forbiddenResponse() {
  return std::string(kForbiddenStatus) + kResponseHeader + "Forbidden";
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

// Accept failures that concern one connection, or a passing shortage, and not
// the listening socket: the loop pauses and accepts again.
bool isTransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void pause100ms() {
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

WebControl::WebControl() : initStatus_(FCGX_Init()) {}

bool WebControl::startThread(BrokerManager& manager) {
  try {
    std::thread(&WebControl::serveRequests, this, std::ref(manager)).detach();
  } catch (const std::system_error& e) {
    DIAG_LOG(kLogFailure, "Can't start the FastCGI thread: %s", e.what());
    return false;
  }
  return true;
}

void WebControl::serveRequests(BrokerManager& manager) {
  const char* socketPath = std::getenv("FCGI_SOCKET_NAME");
  threadTaskId = static_cast<int32_t>(syscall(SYS_gettid));
  DIAG_LOG(kLogEvent, "FastCGI Thread PID:%d\n", threadTaskId.load());
  if (socketPath == nullptr) {
    DIAG_LOG(kLogFailure, "Failed to get environment variable FCGI_SOCKET_NAME");
    return;
  }
  DIAG_LOG(kLogTrace, "Socket: %s\n", socketPath);
  if (initStatus_ != 0) {
    DIAG_LOG(kLogFailure, "FCGX_Init failed");
    return;
  }
  // A client that goes away before its answer is written must cost a failed
  // write, not the process. Children get default dispositions back when spawned.
  signal(SIGPIPE, SIG_IGN);

  int socket = FCGX_OpenSocket(socketPath, kListenBacklog);
  // The web server runs as another user.
  chmod(socketPath, 0777);
  // Only the guard accepts. libfcgi accepts by itself after a connection it
  // could not read; on a non-blocking socket that accept returns at once instead
  // of taking the next connection unchecked.
  if (socket >= 0) fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);

  FCGX_Request request;
  if (FCGX_InitRequest(&request, socket, 0) != 0) {
    DIAG_LOG(kLogFailure, "FCGX_InitRequest failed");
    return;
  }
  DIAG_LOG(kLogTrace, "Starting FactCGI loop");
  while (true) {
    // Step 1: a connection (a kept one goes on with its next request).
    if (socket >= 0 && request.ipcFd < 0) {
      int fd = acceptConnection(socket);
      if (fd < 0) {
        int error = errno;
        DIAG_LOG(kLogFailure, "FastCGI accept failed: %s", std::strerror(error));
        if (!isTransientAcceptError(error)) return;
        pause100ms();
        continue;
      }
      request.ipcFd = fd;
    }

    // Step 2: its request head, in time and within the limits, before libfcgi
    // reads any of it.
    const char* why = "";
    if (request.ipcFd >= 0 && !awaitRequestHead(request.ipcFd, &why)) {
      DIAG_LOG(kLogFailure, "FastCGI connection closed: the client %s", why);
      close(request.ipcFd);
      request.ipcFd = -1;
      continue;
    }

    // Step 3: libfcgi reads the checked head. FCGX_Accept_r first ends the
    // previous request and closes its descriptor unless the connection is kept:
    // marked kept, the checked descriptor is used as it is, and its BEGIN_REQUEST
    // record then sets the flag as the client asks.
    request.keepConnection = 1;
    int accepted = FCGX_Accept_r(&request);
    if (accepted != 0) {
      if (socket >= 0 && isTransientAcceptError(-accepted)) continue;
      DIAG_LOG(kLogFailure, "FastCGI accept failed: %s", std::strerror(-accepted));
      return;
    }

    // Step 4: the answer.
    std::string response;
    try {
      std::string refusedOrigin;
      const RequestParams params = requestParams(request.envp);
      if (isCrossSiteRequest(params.fetchSite, params.origin, params.host, &refusedOrigin)) {
        DIAG_LOG(kLogFailure, "Refused a cross-site request from %s",
                 escapeForLog(refusedOrigin).c_str());
        response = forbiddenResponse();
      } else {
        FcgiBodyReader body(request.in, request.ipcFd);
        response = handleRequest(manager, params.method, params.uri, body);
      }
    } catch (const std::exception& e) {
      DIAG_LOG(kLogFailure, "Request failed: %s", e.what());
    }
    const bool answered = writeAnswer(response, request.out);
    if (!answered) DIAG_LOG(kLogFailure, "The client did not take the whole answer");
    finishRequest(request, answered);
    if (response.capacity() >= kTrimAfter) {
      std::string().swap(response);
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    }
  }
}

std::string handleRequest(BrokerManager& manager, const char* method, const char* uri,
                          BodyReader& body) {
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

  RequestArena arena;
  ParsedUri parsed(arena);
  if (uri == nullptr || !parsed.parse(uri)) {
    out += "Failed to parse URI";
    return out;
  }
  if (tracing) DIAG_LOG(kLogTrace, "URI: %s", uriForLog.c_str());

  QueryList pairs(arena);
  int pairCount = 0;
  if (parsed.query().first == nullptr || !pairs.dissect(parsed.query(), &pairCount)) {
    out += "Failed to parse query";
    return out;
  }

  for (const UriQueryListA* pair = pairs.first(); pair != nullptr; pair = pair->next) {
    if (pair->key != nullptr && std::strcmp(pair->key, "name") == 0 && pair->value != nullptr) {
      out += pair->value;
    }
  }
  for (const UriQueryListA* pair = pairs.first(); pair != nullptr; pair = pair->next) {
    // The next pair is sure to run when it reads no body and both answers fit.
    const UriQueryListA* next = pair->next;
    if (pair->key != nullptr && next != nullptr && next->key != nullptr &&
        !takesUploadBody(method, *next) && out.size() + kAheadRoom <= kAnswerLimit) {
      beginAhead(manager, pair->key, next->key);
    }
    // One failing action must not cost the answers of the others.
    try {
      if (!appendBounded(&out, processPair(manager, method, *pair, body))) break;
    } catch (const std::exception& e) {
      DIAG_LOG(kLogFailure, "Request failed: %s", e.what());
    }
  }
  return out;
}

bool readUploadValue(BodyReader& body, std::string* value, std::string* refusal) {
  // Step 1: one body of at most kBodyLimit bytes. A read may stop at a record
  // boundary, so keep reading until the limit or the end of the body.
  std::string buffer(kBodyLimit, '\0');
  size_t total = 0;
  while (total < kBodyLimit) {
    size_t got = body.read(&buffer[total], kBodyLimit - total);
    if (got == 0) break;
    total += got;
  }
  // A longer body is refused whole: its cut would be stored as the file.
  char beyond = 0;
  if (total == kBodyLimit && body.read(&beyond, 1) != 0) {
    DIAG_LOG(kLogFailure, "Upload refused: the body is longer than %zu bytes", kBodyLimit);
    *refusal = kBodyTooLong;
    return false;
  }
  buffer.resize(std::strlen(buffer.c_str()));

  // Step 2: whatever precedes the marker (a form field name, "data:text/plain")
  // is ignored.
  const std::string text = percentDecode(buffer);
  size_t marker = text.find(kBase64Marker);
  if (marker == std::string::npos) {
    DIAG_LOG(kLogFailure, "Upload file error");
    *refusal = kBase64FileError;
    return false;
  }

  // Step 3: decode; whatever throws becomes the error answer.
  try {
    const std::string encoded = text.c_str() + marker + std::strlen(kBase64Marker);
    *value = cleanLines(Base64Codec::base64Decode(encoded, false));
    return true;
  } catch (...) {
    DIAG_LOG(kLogFailure, "Upload file error");
    *refusal = kCatchFileError;
    return false;
  }
}

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The two characters after "%" are read as with sscanf("%x"); without a
      // hexadecimal digit nothing is appended. They are skipped either way.
      char hex[3] = {0, 0, 0};
      size_t taken = 0;
      while (taken < 2 && i + 1 + taken < text.size()) {
        hex[taken] = text[i + 1 + taken];
        ++taken;
      }
      unsigned int number = 0;
      if (std::sscanf(hex, "%x", &number) == 1) out += static_cast<char>(number & 0xFF);
      i += taken;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
