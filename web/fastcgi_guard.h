// The guard in front of libfcgi: the FastCGI socket is world-writable, so any
// local process can talk to it. libfcgi trusts what it reads (a record announcing
// a huge parameter makes it abort) and reads without a time limit (a client that
// sends half a request stops the single request thread). The FastCGI thread
// therefore accepts each connection itself, waits a bounded time for the request's
// first records, checks them, and only then hands the descriptor to libfcgi.
// Everything here runs on the FastCGI thread.
#ifndef QEV_WEB_FASTCGI_GUARD_H_
#define QEV_WEB_FASTCGI_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

// All parameters of one request together (nginx sends a few KiB at most).
inline constexpr size_t kParamsLimit = 64 * 1024;
// How long a client may take to send the request's first records, and its body.
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
// How long a client may take to take a whole answer.
inline constexpr std::chrono::milliseconds kAnswerDeadline{10000};

enum class RequestHead {
  kIncomplete,  // sound so far; more bytes are needed
  kComplete,    // BEGIN_REQUEST and the whole parameter stream are there and sound
  kRefused,     // not a request this daemon serves, or beyond the limits
};

// Looks at the first bytes of a connection: a BEGIN_REQUEST record for the
// responder role, then PARAMS records of the same request up to the empty one
// that ends them. Every name and value length is checked against kParamsLimit as
// soon as it is readable, before any of it is needed; the parameter stream must
// consist of whole name-value pairs. Bytes after the parameters are not looked at.
RequestHead checkRequestHead(const uint8_t* data, size_t size);

// Accepts the next connection on the (non-blocking) listening socket, waiting as
// long as needed. Returns the new descriptor (close-on-exec, with read and write
// timeouts), or -1 with errno set when accept fails.
int acceptConnection(int listenSocket);

// Waits, at most kRequestDeadline, until the connection holds a complete and
// sound request head (see checkRequestHead), without consuming it. False when it
// did not arrive in time, was refused, or the client went away; *why then says
// which, for the log.
bool awaitRequestHead(int fd, const char** why);

// For a connection whose answer is written and that is about to be closed:
// stops sending, then reads and drops what the client still sends until it
// closes or kRequestDeadline passes, so the web server never sees its unread data
// turn into a reset, and no client can hold the thread by sending on and on.
void drainConnection(int fd);

// Sets the connection's read timeout (rounded up to whole milliseconds, at
// least 1 ms), so that a blocking read in libfcgi returns in time.
void setReadTimeout(int fd, std::chrono::milliseconds timeout);

#endif  // QEV_WEB_FASTCGI_GUARD_H_
