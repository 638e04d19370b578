// Connecting to and binding the broker's listeners (see listener_probe.h).
#include "broker/listener_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A connection that is still being set up after this long is given up; on
// loopback it completes within the connect call.
const int kWakeConnectTimeoutMs = 20;

// One nonblocking connect, closed at once. True when the listener accepted.
bool connectOnce(const sockaddr* address, socklen_t length) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool accepted = connect(fd, address, length) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd waiting = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t errorLength = sizeof error;
    accepted = poll(&waiting, 1, kWakeConnectTimeoutMs) == 1 &&
               getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0;
  }
  close(fd);
  return accepted;
}

// Both families' socket addresses of the port, on the any address until the
// caller sets one.
void portAddresses(int port, sockaddr_in* v4, sockaddr_in6* v6) {
  *v4 = {};
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  *v6 = {};
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
}

}  // namespace

bool connectToAnyListener(const std::vector<BrokerListener>& listeners) {
  for (const BrokerListener& listener : listeners) {
    const std::string& bound = listener.address;
    const bool everyAddress = bound.empty() || bound == "0.0.0.0" || bound == "localhost";
    sockaddr_in v4;
    sockaddr_in6 v6;
    portAddresses(listener.port, &v4, &v6);
    if (everyAddress || inet_pton(AF_INET, bound.c_str(), &v4.sin_addr) == 1) {
      if (everyAddress) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connectOnce(reinterpret_cast<const sockaddr*>(&v4), sizeof v4)) return true;
    } else if (inet_pton(AF_INET6, bound.c_str(), &v6.sin6_addr) == 1) {
      // "::" listens on every address, the IPv4 ones included.
      if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
      if (connectOnce(reinterpret_cast<const sockaddr*>(&v6), sizeof v6)) return true;
    }
    // A host name is not looked up: a stop must not wait for a resolver.
  }
  return false;
}

namespace {

// True when a socket of the family bound with SO_REUSEADDR, as the broker
// binds, finds the address taken. A listener of the broker itself is gone by
// then: only its sockets in TIME_WAIT may remain, which the option passes.
bool addressTaken(const sockaddr* address, socklen_t size) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  bool taken = bind(fd, address, size) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

}  // namespace

int listenerPortInUse(const std::vector<BrokerListener>& listeners) {
  for (const BrokerListener& listener : listeners) {
    const std::string& bound = listener.address;
    sockaddr_in v4;
    sockaddr_in6 v6;
    portAddresses(listener.port, &v4, &v6);
    if (bound.empty()) {
      // Every address: the broker binds both families.
      v6.sin6_addr = in6addr_any;
      if (addressTaken(reinterpret_cast<const sockaddr*>(&v4), sizeof v4) ||
          addressTaken(reinterpret_cast<const sockaddr*>(&v6), sizeof v6)) {
        return listener.port;
      }
    } else if (inet_pton(AF_INET, bound.c_str(), &v4.sin_addr) == 1) {
      if (addressTaken(reinterpret_cast<const sockaddr*>(&v4), sizeof v4)) return listener.port;
    } else if (inet_pton(AF_INET6, bound.c_str(), &v6.sin6_addr) == 1) {
      if (addressTaken(reinterpret_cast<const sockaddr*>(&v6), sizeof v6)) return listener.port;
    }
    // A host name is not looked up: the runner must not wait for a resolver.
  }
  return 0;
}

