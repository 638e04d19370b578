// The runner's view of the broker's listeners: the listener lines of a
// configuration text, the connect that wakes the broker, the bind that finds a
// port another program holds, and the listeners a stop connects to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker_runner.h"
#include "testing/held_port.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

TEST(BrokerListenersTest, EveryTcpListenerOfTheFile) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<int, std::string>> listeners;
  } cases[] = {
      {"the daemon's own file", "# comment\nlistener 1883\nallow_anonymous false\n", {{1883, ""}}},
      {"several, with bind addresses",
       "listener 1883 0.0.0.0\r\nlistener 8883 192.168.0.90\n\tlistener  9001\tlocalhost\n",
       {{1883, "0.0.0.0"}, {8883, "192.168.0.90"}, {9001, "localhost"}}},
      {"default listener first, with its bind address",
       "listener 8883\nport 1884\nbind_address 127.0.0.1\n", {{1884, "127.0.0.1"}, {8883, ""}}},
      {"unix socket, bad and missing ports, comments and look-alikes",
       "listener 0 /tmp/mqtt.sock\nlistener 65536\nlistener 18x3\nlistener\n#listener 1885\n"
       "listeners 1886\nlistener -1\n",
       {}},
      {"no line end at the end", "listener 1887", {{1887, ""}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> found;
    for (const BrokerListener& listener : brokerListeners(c.text)) {
      found.emplace_back(listener.port, listener.address);
    }
    EXPECT_EQ(found, c.listeners) << c.name;
  }
}

// A listening TCP socket of the test's own on a free port of `address`.
class Listening {
 public:
  explicit Listening(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listening() {
    if (fd_ >= 0) close(fd_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  int port() const { return port_; }
  // Connections waiting to be accepted now; accepts and closes them.
  int takeConnections() {
    int count = 0;
    for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BrokerListenersTest, ConnectReachesTheBoundAddressOfTheFirstListenerThatAccepts) {
  Listening any("127.0.0.1");
  Listening specific("127.0.0.2");
  ASSERT_NE(any.port(), 0);
  ASSERT_NE(specific.port(), 0);
  const int refused = testing_support::freePort();

  const struct {
    const char* name;
    std::vector<BrokerListener> listeners;
    bool accepted;
    int anyConnections;
    int specificConnections;
  } cases[] = {
      {"every address: loopback", {{any.port(), ""}}, true, 1, 0},
      {"wildcard: loopback", {{any.port(), "0.0.0.0"}}, true, 1, 0},
      {"bound address, not loopback", {{specific.port(), "127.0.0.2"}}, true, 0, 1},
      {"one that refuses, then one that accepts, then no more",
       {{refused, ""}, {specific.port(), "127.0.0.2"}, {any.port(), ""}}, true, 0, 1},
      {"host names are not looked up", {{any.port(), "broker.example"}}, false, 0, 0},
      {"nothing accepts", {{refused, "127.0.0.1"}}, false, 0, 0},
      {"no listener", {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectToAnyListener(c.listeners), c.accepted) << c.name;
    EXPECT_EQ(any.takeConnections(), c.anyConnections) << c.name;
    EXPECT_EQ(specific.takeConnections(), c.specificConnections) << c.name;
  }
}

// A port held by another program is found as the broker would find it: by
// its bind; the first listener held names the port.
TEST(BrokerListenersTest, PortInUseIsTheFirstListenerAnotherSocketHolds) {
  const int heldPort = testing_support::freePort();
  testing_support::HeldPort held(heldPort);
  ASSERT_TRUE(held.held());
  const int freeOne = testing_support::freePort();
  const struct {
    const char* name;
    std::vector<BrokerListener> listeners;
    int inUse;
  } cases[] = {
      {"held on its loopback address", {{heldPort, "127.0.0.1"}}, heldPort},
      {"every address overlaps the held loopback one", {{heldPort, ""}}, heldPort},
      {"another loopback address is free", {{heldPort, "127.0.0.2"}}, 0},
      {"free, then held", {{freeOne, ""}, {heldPort, "127.0.0.1"}}, heldPort},
      {"free", {{freeOne, "127.0.0.1"}}, 0},
      {"host names are not looked up", {{heldPort, "broker.example"}}, 0},
      {"no listener", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(listenerPortInUse(c.listeners), c.inUse) << c.name;
}

TEST(BrokerListenersTest, StopConnectsToTheListenerTheBrokerStartedWith) {
  testing_support::TempDir dir;
  Listening started("127.0.0.2");
  Listening next("127.0.0.1");
  ASSERT_NE(started.port(), 0);
  const std::string config = dir.file("broker.conf");
  const std::string standIn = dir.file("broker");
  testing_support::writeFile(config, "listener " + std::to_string(started.port()) + " 127.0.0.2\n");
  testing_support::writeFile(standIn, "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(chmod(standIn.c_str(), 0700), 0);

  BrokerRunner runner;
  ASSERT_TRUE(runner.start({standIn, "-c", config}, nullptr));
  ASSERT_TRUE(waitUntil([&] { return runner.brokerPid() > 0; }, 5s));
  // A saved change of port applies at the next start, not to this broker.
  testing_support::writeFile(config, "listener " + std::to_string(next.port()) + "\n");
  ASSERT_TRUE(runner.stop());
  EXPECT_EQ(started.takeConnections(), 1);
  EXPECT_EQ(next.takeConnections(), 0);
}

}  // namespace
