// The FastCGI intake (see fastcgi_intake.h).
#include "web/fastcgi_intake.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "util/log.h"
#include "web/fastcgi_record.h"

namespace {

// Reads per connection and step: a fast sender cannot keep the loop to itself.
constexpr int kReadsPerStep = 8;
constexpr size_t kReadPiece = 16 * 1024;
// After an answer this large the heap is handed back to the system, so one big
// request does not keep the daemon's memory high.
constexpr size_t kTrimAfter = 1024 * 1024;

// Accept failures that concern one connection, or a passing shortage, and not
// the listening socket: accepting pauses briefly and goes on.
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
      return true;
    default:
      return false;
  }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void releaseText(std::string* text) {
  const bool large = text->capacity() >= kTrimAfter;
  std::string().swap(*text);
#ifdef __GLIBC__
  if (large) malloc_trim(0);
#else
  (void)large;
#endif
}

}  // namespace

struct FastcgiIntake::Connection {
  enum class Phase { kReading, kWriting, kDraining, kClosed };

  Connection(int descriptor, size_t bodyKept, Clock::time_point now)
      : fd(descriptor), accepted(now), deadline(now + kRequestDeadline) {
    request.emplace(bodyKept);
  }

  int fd;
  Clock::time_point accepted;
  Phase phase = Phase::kReading;
  Clock::time_point deadline;
  std::optional<FastcgiRequest> request;
  bool served = false;  // an earlier request of a kept connection was answered
  bool keep = false;
  std::string carry;  // bytes of the next request of a kept connection
  std::string out;    // the answer's records
  size_t outPos = 0;
};

int openListenSocket(const char* path) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    DIAG_LOG(kLogFailure, "FastCGI socket path too long: %s", path);
    return -1;
  }
  std::strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    DIAG_LOG(kLogFailure, "Can't create the FastCGI socket: %s", std::strerror(errno));
    return -1;
  }
  // A socket left by an earlier run would make bind fail.
  unlink(path);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    DIAG_LOG(kLogFailure, "Can't listen on the FastCGI socket %s: %s", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // The web server runs as another user.
  chmod(path, 0777);
  return fd;
}

FastcgiIntake::FastcgiIntake(int listenSocket, size_t bodyKept, Handler handler)
    : listenSocket_(listenSocket), bodyKept_(bodyKept), handler_(std::move(handler)) {}

FastcgiIntake::~FastcgiIntake() {
  for (auto& c : connections_) close(*c);
}

void FastcgiIntake::run() {
  while (step(std::chrono::milliseconds(60 * 1000))) {
  }
}

bool FastcgiIntake::step(std::chrono::milliseconds maxWait) {
  // Step 1: what to wait for.
  polled_.clear();
  for (const auto& c : connections_) {
    short events = c->phase == Connection::Phase::kWriting ? POLLOUT : POLLIN;
    polled_.push_back({c->fd, events, 0});
  }
  const size_t served = connections_.size();
  Clock::time_point now = Clock::now();
  const bool accepting = now >= acceptPausedUntil_;
  if (accepting) polled_.push_back({listenSocket_, POLLIN, 0});

  // Step 2: wait, at most until the next deadline.
  if (poll(polled_.data(), polled_.size(), pollTimeout(maxWait, now)) < 0 && errno != EINTR) {
    DIAG_LOG(kLogFailure, "FastCGI poll failed: %s", std::strerror(errno));
    return false;
  }
  now = Clock::now();

  // Step 3: serve the ready connections, then cut those past their deadline.
  for (size_t i = 0; i < served; ++i) {
    Connection& c = *connections_[i];
    const bool carried = c.phase == Connection::Phase::kReading && !c.carry.empty();
    if (polled_[i].revents != 0 || carried) serve(c, polled_[i].revents);
  }
  now = Clock::now();
  for (auto& c : connections_) expire(*c, now);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& c) {
                                      return c->phase == Connection::Phase::kClosed;
                                    }),
                     connections_.end());

  // Step 4: new connections.
  if (accepting && (polled_.back().revents & POLLIN)) return acceptAll(now);
  return true;
}

int FastcgiIntake::pollTimeout(std::chrono::milliseconds maxWait, Clock::time_point now) const {
  Clock::time_point until = now + maxWait;
  if (acceptPausedUntil_ > now) until = std::min(until, acceptPausedUntil_);
  for (const auto& c : connections_) {
    if (c->phase == Connection::Phase::kReading && !c->carry.empty()) return 0;
    until = std::min(until, c->deadline);
  }
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

bool FastcgiIntake::acceptAll(Clock::time_point now) {
  // At most a full set per step, so a flood of connections cannot keep the
  // loop accepting.
  for (size_t taken = 0; taken < kMaxConnections; ++taken) {
    const int fd = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (connections_.size() >= kMaxConnections) closeOldest();
      connections_.push_back(std::make_unique<Connection>(fd, bodyKept_, now));
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return true;
    DIAG_LOG(kLogFailure, "FastCGI accept failed: %s", std::strerror(error));
    if (!isTransientAcceptError(error)) return false;
    // Out of descriptors the socket stays readable: pause instead of spinning.
    acceptPausedUntil_ = now + std::chrono::milliseconds(100);
    return true;
  }
  return true;
}

// With every place taken, the connection that has had the longest goes: a crowd
// of stalled clients cannot keep the web server's new connection waiting for
// their deadlines.
void FastcgiIntake::closeOldest() {
  auto oldest = std::min_element(
      connections_.begin(), connections_.end(),
      [](const std::unique_ptr<Connection>& a, const std::unique_ptr<Connection>& b) {
        return a->accepted < b->accepted;
      });
  DIAG_LOG(kLogFailure, "FastCGI connection closed: %zu connections open, the oldest is cut off",
           connections_.size());
  close(**oldest);
  connections_.erase(oldest);
}

void FastcgiIntake::serve(Connection& c, short revents) {
  switch (c.phase) {
    case Connection::Phase::kReading:
      readRequest(c);
      break;
    case Connection::Phase::kWriting:
      if (revents != 0) writeAnswer(c);
      break;
    case Connection::Phase::kDraining:
      drain(c);
      break;
    case Connection::Phase::kClosed:
      break;
  }
}

void FastcgiIntake::readRequest(Connection& c) {
  uint8_t buffer[kReadPiece];
  for (int round = 0; round < kReadsPerStep; ++round) {
    size_t size = 0;
    const uint8_t* data = buffer;
    std::string carried;
    if (!c.carry.empty()) {
      carried.swap(c.carry);
      data = reinterpret_cast<const uint8_t*>(carried.data());
      size = carried.size();
    } else {
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && wouldBlock(errno)) return;
      if (got <= 0) {
        // A kept connection the web server closes between requests is no fault.
        if (c.request->started() || !c.served) {
          DIAG_LOG(kLogFailure, "FastCGI connection closed: the client %s",
                   c.request->started() ? "closed before its request was complete"
                                        : "closed before its request");
        }
        close(c);
        return;
      }
      size = static_cast<size_t>(got);
    }
    size_t used = 0;
    switch (c.request->take(data, size, &used)) {
      case FastcgiRequest::Progress::kMore:
        break;
      case FastcgiRequest::Progress::kRefused:
        DIAG_LOG(kLogFailure, "FastCGI connection closed: the client %s", c.request->why());
        close(c);
        return;
      case FastcgiRequest::Progress::kComplete:
        // What follows belongs to the next request, if the connection is kept.
        if (c.request->keepConnection()) c.carry.assign(data + used, data + size);
        answer(c);
        return;
    }
  }
}

void FastcgiIntake::answer(Connection& c) {
  c.keep = c.request->keepConnection();
  {
    const std::string text = handler_(*c.request);
    fastcgi::appendAnswerRecords(&c.out, c.request->id(), text);
  }
  c.request.emplace(bodyKept_);
  c.outPos = 0;
  c.phase = Connection::Phase::kWriting;
  c.deadline = Clock::now() + kAnswerDeadline;
  writeAnswer(c);
  if (c.phase == Connection::Phase::kWriting) keepWithinBudget(c);
}

void FastcgiIntake::writeAnswer(Connection& c) {
  while (c.outPos < c.out.size()) {
    const ssize_t sent =
        send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && wouldBlock(errno)) return;
    if (sent <= 0) {
      DIAG_LOG(kLogFailure, "The client did not take the whole answer: %s", std::strerror(errno));
      close(c);
      return;
    }
    c.outPos += static_cast<size_t>(sent);
  }
  finishAnswer(c);
}

void FastcgiIntake::finishAnswer(Connection& c) {
  releaseText(&c.out);
  c.outPos = 0;
  c.served = true;
  if (c.keep) {
    c.phase = Connection::Phase::kReading;
    c.deadline = Clock::now() + kRequestDeadline;
    return;
  }
  // Stop sending and read what the client still sends, until it closes or the
  // drain's deadline: the deadline is set once and not moved by what comes.
  c.carry.clear();
  if (shutdown(c.fd, SHUT_WR) != 0) {
    close(c);
    return;
  }
  c.phase = Connection::Phase::kDraining;
  c.deadline = Clock::now() + kRequestDeadline;
}

void FastcgiIntake::drain(Connection& c) {
  char trash[4096];
  for (int round = 0; round < kReadsPerStep; ++round) {
    const ssize_t got = recv(c.fd, trash, sizeof trash, MSG_DONTWAIT);
    if (got < 0 && wouldBlock(errno)) return;
    if (got <= 0) {
      close(c);
      return;
    }
  }
}

void FastcgiIntake::expire(Connection& c, Clock::time_point now) {
  if (c.phase == Connection::Phase::kClosed || now < c.deadline) return;
  switch (c.phase) {
    case Connection::Phase::kReading:
      // An idle kept connection just ends; a request cut by the deadline runs
      // nothing.
      if (c.request->started() || !c.served) {
        DIAG_LOG(kLogFailure, "FastCGI connection closed: the client %s", c.request->why());
      }
      break;
    case Connection::Phase::kWriting:
      DIAG_LOG(kLogFailure, "The client did not take the whole answer in time: %zu of %zu bytes",
               c.outPos, c.out.size());
      break;
    default:
      break;
  }
  close(c);
}

// Answers wait in memory until their clients take them: a crowd of clients that
// ask for large answers and never read must not take the daemon's memory.
void FastcgiIntake::keepWithinBudget(const Connection& newest) {
  while (true) {
    size_t total = 0;
    Connection* largest = nullptr;
    for (auto& c : connections_) {
      if (c->phase != Connection::Phase::kWriting) continue;
      const size_t pending = c->out.size() - c->outPos;
      total += pending;
      if (largest == nullptr || pending > largest->out.size() - largest->outPos) largest = c.get();
    }
    if (total <= kPendingAnswerBudget || largest == nullptr) return;
    DIAG_LOG(kLogFailure,
             "The client did not take the whole answer: cut off, answers waiting past %zu bytes%s",
             kPendingAnswerBudget, largest == &newest ? " (the newest)" : "");
    close(*largest);
  }
}

void FastcgiIntake::close(Connection& c) {
  if (c.phase == Connection::Phase::kClosed) return;
  ::close(c.fd);
  c.fd = -1;
  c.phase = Connection::Phase::kClosed;
  releaseText(&c.out);
  c.carry.clear();
}
