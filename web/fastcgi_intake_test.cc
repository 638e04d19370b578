// The intake on a real socket with a stand-in handler: stalled clients beyond
// the connections served at once do not keep a sound request out, a cut request
// runs nothing, and a kept connection gets each of its requests answered.
#include "web/fastcgi_intake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fcgi_client.h"
#include "testing/log_capture.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::fcgiRequest;
using testing_support::RawConnection;

// Builds one STDIN record of request 1 in the layout readHeader reads: version, type kStdin,
// two-byte request id, two-byte content length, no padding, a reserved byte. The content must stay
// under 65536 bytes to fit those two length bytes. An empty content makes the record that ends the
// body.
std::string stdinRecord(const std::string& content) {
  std::string out = std::string("\x01\x05\x00\x01", 4);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += std::string(2, '\0');
  return out + content;
}

class FastcgiIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("s.sock");
    listen_ = openListenSocket(path_.c_str());
    ASSERT_GE(listen_, 0);
    // Bodies are kept up to 64 bytes. The answer echoes the body, so each answer shows whose
    // request it served, and handled_ counts the requests that reached the handler.
    intake_ = std::make_unique<FastcgiIntake>(listen_, 64, [this](const FastcgiRequest& r) {
      ++handled_;
      return "answer:" + r.body();
    });
    thread_ = std::thread([this] {
      while (!stop_) intake_->step(20ms);
    });
  }
  void TearDown() override {
    // The stepping thread must be joined before the intake is destroyed. The listening socket,
    // which the intake does not own, is closed last.
    stop_ = true;
    thread_.join();
    intake_.reset();
    close(listen_);
  }

  testing_support::TempDir dir_;
  LogCapture log_{1};
  std::string path_;
  int listen_ = -1;
  std::atomic<int> handled_{0};
  std::atomic<bool> stop_{false};
  std::unique_ptr<FastcgiIntake> intake_;
  std::thread thread_;
};

TEST_F(FastcgiIntakeTest, StalledCrowdDoesNotKeepARequestOut) {
  // The first 16 bytes, so each crowd connection has started its request and then stalls partway
  // through it.
  const std::string beginOnly = RawConnection::beginAndParams({}).substr(0, 16);
  std::vector<std::unique_ptr<RawConnection>> crowd;
  // kMaxConnections plus 30 clients, so 30 of them find every place taken and push out the oldest.
  for (size_t i = 0; i < kMaxConnections + 30; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(path_));
    ASSERT_TRUE(crowd.back()->send(beginOnly)) << i;
  }
  const auto result = fcgiRequest(path_, {{"REQUEST_URI", "/x"}}, "body");
  EXPECT_TRUE(result.completed);
  EXPECT_EQ("answer:body", result.output);
  // Exactly one: none of the stalled clients reached the handler.
  EXPECT_EQ(1, handled_.load());
  // Those past the places were cut off as the request came, the rest at their deadline.
  EXPECT_TRUE(log_.contains("connections open, the oldest is cut off"));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return log_.contains("FastCGI connection closed: the client did not send its parameters in time"); },
      10s));
}

TEST_F(FastcgiIntakeTest, CutBodyRunsNothing) {
  RawConnection client(path_);
  // The STDIN stream is never ended by an empty record, so the request stays in its body phase
  // until kRequestDeadline cuts it off.
  ASSERT_TRUE(client.send(RawConnection::beginAndParams({{"REQUEST_METHOD", "POST"}}) +
                          stdinRecord("data:")));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return log_.contains("FastCGI connection closed: the client did not send its body in time"); },
      10s));
  EXPECT_EQ(0, handled_.load());
}

// Two requests of a kept connection in one write: each answered, in order.
TEST_F(FastcgiIntakeTest, KeptConnectionAnswersEachRequest) {
  std::string request = RawConnection::beginAndParams({});
  // Byte 10 is the flags byte of the BEGIN_REQUEST content: 8 header bytes, then the two role
  // bytes.
  request[10] = 1;  // FCGI_KEEP_CONN
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
  // Both requests, each ended by an empty STDIN record, go out in one write. The bytes past the
  // first request must therefore be kept for the second.
  const std::string both = request + stdinRecord("one") + stdinRecord("") + request +
                           stdinRecord("two") + stdinRecord("");
  ASSERT_EQ(static_cast<ssize_t>(both.size()), write(fd, both.data(), both.size()));

  std::string got;
  while (got.find("answer:two") == std::string::npos) {
    struct pollfd ready = {fd, POLLIN, 0};
    // A read of 0 or 10 s of silence before the second answer fails the test.
    ASSERT_GT(poll(&ready, 1, 10000), 0) << got;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << got;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_LT(got.find("answer:one"), got.find("answer:two"));
  EXPECT_EQ(2, handled_.load());
  close(fd);
}

}  // namespace
