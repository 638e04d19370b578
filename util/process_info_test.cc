// The figures of this test process itself, with connections it makes.
#include "util/process_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(ProcessInfoTest, CountsOnlyEstablishedConnections) {
  pid_t self = getpid();
  int before = establishedTcpConnections(self);
  ASSERT_GE(before, 0);

  // A listener alone adds nothing; one connection adds two ends, both ours.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(establishedTcpConnections(self), before);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  EXPECT_EQ(establishedTcpConnections(self), before + 2);
  // Only the client's end has the listener's port as its remote port.
  EXPECT_EQ(establishedTcpConnections(self, ntohs(address.sin_port)), 1);

  close(client);
  close(server);
  close(listener);
  EXPECT_EQ(establishedTcpConnections(-5), -1);
}

TEST(ProcessInfoTest, ResidentMemory) {
  EXPECT_GT(residentKb(getpid()), 0);
  EXPECT_EQ(residentKb(-5), -1);
}

}  // namespace
