// The guard in front of libfcgi (see fastcgi_guard.h).
#include "web/fastcgi_guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// FastCGI record layout: version, type, request id (2), content length (2),
// padding length, reserved.
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kParams = 4;
constexpr uint16_t kResponderRole = 1;
// The peek buffer: the parameters, the BEGIN_REQUEST record and the headers and
// padding of the records that carry the parameters.
constexpr size_t kHeadLimit = kParamsLimit + 16 * 1024;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One name or value length of the parameter stream: one byte, or four with the
// top bit set. 0 when the bytes are not all there yet.
size_t readLength(const std::string& stream, size_t pos, uint32_t* length) {
  if (pos >= stream.size()) return 0;
  const uint8_t first = static_cast<uint8_t>(stream[pos]);
  if ((first & 0x80) == 0) {
    *length = first;
    return 1;
  }
  if (pos + 4 > stream.size()) return 0;
  *length = static_cast<uint32_t>(first & 0x7F) << 24 |
            static_cast<uint32_t>(static_cast<uint8_t>(stream[pos + 1])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(stream[pos + 2])) << 8 |
            static_cast<uint32_t>(static_cast<uint8_t>(stream[pos + 3]));
  return 4;
}

// Walks the name-value pairs of the parameter stream from *pos, the end of the
// last whole pair seen, and moves *pos past each pair that has fully come.
// Refused as soon as a length is beyond the limit.
bool pairsWithinLimit(const std::string& stream, size_t* pos) {
  while (*pos < stream.size()) {
    uint32_t nameLength = 0, valueLength = 0;
    const size_t nameBytes = readLength(stream, *pos, &nameLength);
    if (nameBytes == 0) break;
    if (nameLength > kParamsLimit) return false;
    const size_t valueBytes = readLength(stream, *pos + nameBytes, &valueLength);
    if (valueBytes == 0) break;
    if (valueLength > kParamsLimit || nameLength + valueLength > kParamsLimit) return false;
    const size_t next = *pos + nameBytes + valueBytes + nameLength + valueLength;
    if (next > stream.size()) break;
    *pos = next;
  }
  return true;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  const long ms = timeout.count() > 0 ? static_cast<long>(timeout.count()) : 1;
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

RequestHead checkRequestHead(const uint8_t* data, size_t size) {
  size_t pos = 0;
  uint16_t requestId = 0;
  // The parameter stream so far (pairs may run across records), and the end of
  // its last whole pair.
  std::string params;
  params.reserve(std::min(size, kParamsLimit));
  size_t pairsEnd = 0;
  bool first = true;
  while (true) {
    if (size - pos < kHeaderSize) return RequestHead::kIncomplete;
    const uint8_t* header = data + pos;
    const uint8_t type = header[1];
    const uint16_t id = read16(header + 2);
    const uint16_t contentLength = read16(header + 4);
    const size_t recordSize = kHeaderSize + contentLength + header[6];
    if (header[0] != kVersion) return RequestHead::kRefused;
    if (first) {
      // Request id 0 is for management records, which no web server of ours sends.
      if (type != kBeginRequest || contentLength != 8 || id == 0) return RequestHead::kRefused;
      if (size - pos < recordSize) return RequestHead::kIncomplete;
      if (read16(header + kHeaderSize) != kResponderRole) return RequestHead::kRefused;
      requestId = id;
      first = false;
      pos += recordSize;
      continue;
    }
    if (type != kParams || id != requestId) return RequestHead::kRefused;
    // Check the lengths of what has come so far, before waiting for the rest.
    if (params.size() + contentLength > kParamsLimit) return RequestHead::kRefused;
    params.append(reinterpret_cast<const char*>(header + kHeaderSize),
                  std::min<size_t>(contentLength, size - pos - kHeaderSize));
    if (!pairsWithinLimit(params, &pairsEnd)) return RequestHead::kRefused;
    if (size - pos < recordSize) return RequestHead::kIncomplete;
    if (contentLength == 0) {
      return pairsEnd == params.size() ? RequestHead::kComplete : RequestHead::kRefused;
    }
    pos += recordSize;
  }
}

int acceptConnection(int listenSocket) {
  while (true) {
    // Under load the next connection is already queued: take it without a poll.
    const int fd = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setReadTimeout(fd, kRequestDeadline);
      setTimeout(fd, SO_SNDTIMEO, kAnswerDeadline);
      return fd;
    }
    // Another process sharing the socket may have taken the connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    struct pollfd ready = {listenSocket, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool awaitRequestHead(int fd, const char** why) {
  const Clock::time_point deadline = Clock::now() + kRequestDeadline;
  // One buffer for the thread's life, not one per request; left uninitialised,
  // so only what a peek fills becomes resident.
  static thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHeadLimit]);
  while (true) {
    const ssize_t got = recv(fd, buffer.get(), kHeadLimit, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
      *why = "closed before its request";
      return false;
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      *why = "failed before its request";
      return false;
    }
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    switch (checkRequestHead(buffer.get(), size)) {
      case RequestHead::kComplete:
        return true;
      case RequestHead::kRefused:
        *why = "sent records this daemon does not accept";
        return false;
      case RequestHead::kIncomplete:
        break;
    }
    if (size == kHeadLimit) {
      *why = "sent parameters beyond the limit";
      return false;
    }
    const int left = remainingMs(deadline);
    if (left == 0) {
      *why = "did not send its request in time";
      return false;
    }
    // Bytes already seen stay queued (they were only peeked), so poll would
    // report them at once: with some there, wait a little for more instead; a
    // client that has gone away is done.
    struct pollfd ready = {fd, POLLIN | POLLRDHUP, 0};
    if (size == 0) {
      poll(&ready, 1, left);
    } else if (poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      *why = "closed before its request was complete";
      return false;
    } else {
      usleep(5000);
    }
  }
}

void drainConnection(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) return;
  const Clock::time_point deadline = Clock::now() + kRequestDeadline;
  char trash[4096];
  while (true) {
    const int left = remainingMs(deadline);
    struct pollfd ready = {fd, POLLIN, 0};
    if (left == 0 || poll(&ready, 1, left) <= 0) return;
    if (read(fd, trash, sizeof trash) <= 0) return;
  }
}

void setReadTimeout(int fd, std::chrono::milliseconds timeout) {
  setTimeout(fd, SO_RCVTIMEO, timeout);
}
