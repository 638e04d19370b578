// Listening sockets of the test's own on loopback: a port held so that a
// broker told to listen there fails at once, and one that counts the
// connections made to it. Released on destruction.
#ifndef QEV_TESTING_HELD_PORT_H_
#define QEV_TESTING_HELD_PORT_H_

namespace testing_support {

class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // False when the socket could not be bound or listen on the port.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A listening socket on a free port of the loopback `address` ("127.0.0.2").
class Listening {
 public:
  explicit Listening(const char* address);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // 0 when the socket could not be set up.
  int port() const { return port_; }
  // Connections waiting to be accepted now; accepts and closes them.
  int takeConnections();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support

#endif  // QEV_TESTING_HELD_PORT_H_
