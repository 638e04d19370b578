// The probes of the broker's listeners: the connect that wakes the broker,
// and the bind that finds a port another program holds.
#include "broker/listener_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/held_port.h"
#include "testing/test_support.h"

namespace {

using testing_support::Listening;

TEST(ListenerProbeTest, ConnectReachesTheBoundAddressOfTheFirstListenerThatAccepts) {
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
TEST(ListenerProbeTest, PortInUseIsTheFirstListenerAnotherSocketHolds) {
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

}  // namespace
