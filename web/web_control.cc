// The FastCGI thread: accepts the web server's requests one at a time, runs each
// query pair through dispatchAction and writes the answers back, after the
// header block the web server needs to accept the response.
#include "web/web_control.h"

#include <fcgiapp.h>
#include <signal.h>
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
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "broker/broker_manager.h"
#include "util/base64.h"
#include "util/log.h"
#include "web/dispatcher.h"

const char kResponseHeader[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

namespace {

const char kBase64Marker[] = ";base64,";
const char kBase64FileError[] = "<reponse>Base64 file error</response>\n";
const char kCatchFileError[] = "<reponse>Error Catch - file error</response>\n";
const int kListenBacklog = 20;
const size_t kAnswerReserve = 512;

// Answers are text: like a "%s" write, each ends at its first NUL byte.
void appendText(std::string* out, const std::string& text) { out->append(text.c_str()); }

bool isAccountKey(const std::string& key) {
  return key == "addUser" || key == "passUser" || key == "bridge_remote_password";
}

// The value as trace lines may show it: account values lose their password,
// the bridge's password is hidden whole.
std::string loggableValue(const std::string& key, const std::string& value) {
  if (key == "bridge_remote_password") return "******";
  return isAccountKey(key) ? redactAccountValue(value) : value;
}

// The request URI for the trace lines, with the password of every addUser and
// passUser pair replaced, since the raw query carries it in clear.
std::string loggableUri(const std::string& uri) {
  size_t queryStart = uri.find('?');
  if (queryStart == std::string::npos) return uri;
  size_t queryEnd = uri.find('#', queryStart);
  if (queryEnd == std::string::npos) queryEnd = uri.size();

  std::string result = uri.substr(0, queryStart + 1);
  size_t pos = queryStart + 1;
  while (true) {
    size_t end = uri.find('&', pos);
    if (end == std::string::npos || end > queryEnd) end = queryEnd;
    std::string pair = uri.substr(pos, end - pos);
    size_t equals = pair.find('=');
    if (equals != std::string::npos && isAccountKey(percentDecode(pair.substr(0, equals)))) {
      pair = pair.substr(0, equals + 1) +
             loggableValue(percentDecode(pair.substr(0, equals)),
                           percentDecode(pair.substr(equals + 1)));
    }
    result += pair;
    if (end == queryEnd) break;
    result += '&';
    pos = end + 1;
  }
  return result + uri.substr(queryEnd);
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

std::string processPair(BrokerManager& manager, const char* method, const UriQueryListA& pair,
                        BodyReader& body) {
  const std::string key = pair.key ? pair.key : "";
  // Step 1: the value. A pair without "=" in a POST takes the upload body; in
  // any other request it has the empty value.
  const bool upload =
      pair.value == nullptr && method != nullptr && std::strcmp(method, "POST") == 0;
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
    DIAG_LOG(kLogTrace, "Process key [%s], Value [%s]", key.c_str(),
             loggableValue(key, value).c_str());
  } else {
    DIAG_LOG(kLogTrace, "Process key [%s]", key.c_str());
  }
  DIAG_LOG(kLogTrace, "Process response [%s]", answer.c_str());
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

class FcgiBodyReader : public BodyReader {
 public:
  explicit FcgiBodyReader(FCGX_Stream* in) : in_(in) {}
  size_t read(char* buffer, size_t size) override {
    int got = FCGX_GetStr(buffer, static_cast<int>(size), in_);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  FCGX_Stream* in_;
};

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

  FCGX_Request request;
  if (FCGX_InitRequest(&request, socket, 0) != 0) {
    DIAG_LOG(kLogFailure, "FCGX_InitRequest failed");
    return;
  }
  DIAG_LOG(kLogTrace, "Starting FactCGI loop");
  while (true) {
    int accepted = FCGX_Accept_r(&request);
    if (accepted != 0) {
      if (socket >= 0 && isTransientAcceptError(-accepted)) {
        DIAG_LOG(kLogFailure, "FastCGI accept failed: %s", std::strerror(-accepted));
        pause100ms();
        continue;
      }
      return;
    }
    try {
      FcgiBodyReader body(request.in);
      std::string response =
          handleRequest(manager, FCGX_GetParam("REQUEST_METHOD", request.envp),
                        FCGX_GetParam("REQUEST_URI", request.envp), body);
      FCGX_PutStr(response.data(), static_cast<int>(response.size()), request.out);
    } catch (const std::exception& e) {
      DIAG_LOG(kLogFailure, "Request failed: %s", e.what());
    }
    FCGX_Finish_r(&request);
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
    // One failing action must not cost the answers of the others.
    try {
      appendText(&out, processPair(manager, method, *pair, body));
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
