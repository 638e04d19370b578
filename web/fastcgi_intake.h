// The intake of the FastCGI socket: accepts every pending connection and reads
// them side by side in one poll loop, so no client can hold the others up. Each
// connection has one deadline for its whole request (every record, its padding
// and the body: kRequestDeadline from accept) and one for its whole answer
// (kAnswerDeadline); a client that misses one is cut off and logged. Only a
// complete, checked request (fastcgi_request.h) reaches the handler; a request
// that is cut or breaks a limit runs nothing. After the answer, a connection the
// web server does not keep is drained for at most kRequestDeadline, so its
// unread bytes never turn into a reset. Everything runs on the FastCGI thread.
#ifndef QEV_WEB_FASTCGI_INTAKE_H_
#define QEV_WEB_FASTCGI_INTAKE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "web/fastcgi_request.h"

// How long a client may take to send its whole request, from accept.
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
// How long a client may take to take its whole answer.
inline constexpr std::chrono::milliseconds kAnswerDeadline{10000};
// Connections served side by side; past it a new one takes the place of the
// oldest.
inline constexpr size_t kMaxConnections = 128;
// The listen queue: room for a crowd of stalled clients and the web server.
inline constexpr int kListenBacklog = 1024;
// Answers waiting for slow readers, all together; past it the largest is cut.
inline constexpr size_t kPendingAnswerBudget = 16 * 1024 * 1024;

// Creates the listening unix socket at `path` (replacing a stale one),
// non-blocking, close-on-exec, open to every local user (the web server runs as
// another user). -1, logged, on failure.
int openListenSocket(const char* path);

class FastcgiIntake {
 public:
  // The whole answer to a complete request: what goes to STDOUT.
  using Handler = std::function<std::string(const FastcgiRequest&)>;

  // Serves the connections of `listenSocket` (non-blocking; not owned). Bodies
  // are kept up to `bodyKept` bytes.
  FastcgiIntake(int listenSocket, size_t bodyKept, Handler handler);
  ~FastcgiIntake();  // closes the open connections
  FastcgiIntake(const FastcgiIntake&) = delete;
  FastcgiIntake& operator=(const FastcgiIntake&) = delete;

  // Waits at most `maxWait` for something to do and does it. False when
  // accepting failed for good (the listening socket is broken), logged.
  bool step(std::chrono::milliseconds maxWait);
  // Steps until the listening socket fails.
  void run();

  size_t connectionCount() const { return connections_.size(); }

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  bool acceptAll(Clock::time_point now);
  void closeOldest();
  void serve(Connection& c, short revents);
  void readRequest(Connection& c);
  void answer(Connection& c);
  void writeAnswer(Connection& c);
  void finishAnswer(Connection& c);
  void drain(Connection& c);
  void expire(Connection& c, Clock::time_point now);
  void keepWithinBudget(const Connection& newest);
  int pollTimeout(std::chrono::milliseconds maxWait, Clock::time_point now) const;
  void close(Connection& c);

  const int listenSocket_;
  const size_t bodyKept_;
  const Handler handler_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<struct pollfd> polled_;
  Clock::time_point acceptPausedUntil_{};
};

#endif  // QEV_WEB_FASTCGI_INTAKE_H_
