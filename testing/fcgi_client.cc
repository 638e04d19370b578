// FastCGI test client (see fcgi_client.h).
#include "testing/fcgi_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "web/web_control.h"

namespace testing_support {

std::string fcgiRecord(uint8_t type, uint16_t id, const std::string& content, uint8_t padding) {
  std::string out;
  out += static_cast<char>(1);  // version
  out += static_cast<char>(type);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += static_cast<char>(padding);
  out += '\0';  // reserved
  return out + content + std::string(padding, '\0');
}

namespace {

const unsigned char kVersion = 1;
const unsigned char kBeginRequest = 1;
const unsigned char kEndRequest = 3;
const unsigned char kParams = 4;
const unsigned char kStdin = 5;
const unsigned char kStdout = 6;
const unsigned char kResponder = 1;
const int kRequestId = 1;
const size_t kMaxContent = 65535;
const auto kTimeout = std::chrono::seconds(60);

std::string record(unsigned char type, const std::string& content) {
  return fcgiRecord(type, kRequestId, content);
}

// A stream's content as records of at most kMaxContent bytes, then the empty
// record that ends the stream.
std::string stream(unsigned char type, const std::string& content) {
  std::string out;
  for (size_t pos = 0; pos < content.size(); pos += kMaxContent) {
    out += record(type, content.substr(pos, kMaxContent));
  }
  return out + record(type, "");
}

void appendLength(std::string* out, size_t length) {
  if (length < 128) {
    *out += static_cast<char>(length);
  } else {
    *out += static_cast<char>(((length >> 24) & 0x7F) | 0x80);
    *out += static_cast<char>((length >> 16) & 0xFF);
    *out += static_cast<char>((length >> 8) & 0xFF);
    *out += static_cast<char>(length & 0xFF);
  }
}

int connectTo(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return -1;
  }
  std::strcpy(address.sun_path, socketPath.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes complete records off the front of `input`; appends STDOUT content to
// *output. True once END_REQUEST was seen.
bool consumeRecords(std::string* input, std::string* output) {
  while (input->size() >= 8) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>((*input)[i]); };
    size_t contentLength = (byte(4) << 8) | byte(5);
    size_t total = 8 + contentLength + byte(6);
    if (input->size() < total) return false;
    unsigned char type = byte(1);
    if (type == kStdout) output->append(*input, 8, contentLength);
    input->erase(0, total);
    if (type == kEndRequest) return true;
  }
  return false;
}

}  // namespace

std::string RawConnection::beginAndParams(const std::map<std::string, std::string>& params) {
  std::string begin(8, '\0');
  begin[1] = static_cast<char>(kResponder);
  std::string pairs;
  for (const auto& [name, value] : params) {
    appendLength(&pairs, name.size());
    appendLength(&pairs, value.size());
    pairs += name;
    pairs += value;
  }
  return record(kBeginRequest, begin) + stream(kParams, pairs);
}

RawConnection::RawConnection(const std::string& socketPath) : fd_(connectTo(socketPath)) {}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FcgiResult fcgiRequest(const std::string& socketPath,
                       const std::map<std::string, std::string>& params,
                       const std::string& body) {
  FcgiResult result;
  int fd = connectTo(socketPath);
  if (fd < 0) return result;

  const std::string request = RawConnection::beginAndParams(params) + stream(kStdin, body);
  size_t sent = 0;
  bool writing = true;
  std::string input;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // Write and read together: the application may answer (and stop reading)
  // before the whole body is sent.
  while (!result.completed && std::chrono::steady_clock::now() < deadline) {
    struct pollfd poller = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&poller, 1, 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (poller.revents & (POLLOUT | POLLERR))) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) {
        writing = false;
      }
    }
    if (poller.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        input.append(buffer, static_cast<size_t>(n));
        result.completed = consumeRecords(&input, &result.output);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

FcgiResult fcgiGet(const std::string& socketPath, const std::string& uri) {
  return fcgiRequest(socketPath, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}});
}

FcgiResult fcgiPost(const std::string& socketPath, const std::string& uri,
                    const std::string& body) {
  return fcgiRequest(socketPath,
                     {{"REQUEST_METHOD", "POST"},
                      {"REQUEST_URI", uri},
                      {"CONTENT_LENGTH", std::to_string(body.size())}},
                     body);
}

std::string fcgiBody(const FcgiResult& result) {
  if (!result.completed) return "<incomplete>" + result.output;
  const std::string header = kResponseHeader;
  if (result.output.compare(0, header.size(), header) != 0) return "<no header>" + result.output;
  return result.output.substr(header.size());
}

}  // namespace testing_support
