// A loopback port taken by a listening socket of the test's own, so that a
// broker told to listen there fails at once. Released on destruction.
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

}  // namespace testing_support

#endif  // QEV_TESTING_HELD_PORT_H_
