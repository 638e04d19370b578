// The settings table's reload column, and the same fact of the lines outside
// the table (the log type, the TLS listener's and the bridge's blocks, the
// permission file), proved against the real broker. Each case starts a broker
// on the daemon's own file, changes one thing, saves, sends SIGHUP and probes
// the broker (same pid), then restarts it and probes again: the reload took
// the change exactly when the reloaded broker behaves as the restarted one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/block_setting_table.h"
#include "broker/bridge.h"
#include "broker/broker_manager.h"
#include "broker/config_file.h"
#include "broker/setting_table.h"
#include "broker/tls_listener.h"
#include "testing/broker_manager_testing.h"
#include "testing/test_ca.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::portAccepts;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::waitUntil;

bool exitedZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// One camera: the manager's files in a directory of its own, the broker on a
// free loopback port, anonymous clients allowed so the probes need no account.
struct Rig {
  Rig() {
    BrokerManagerOptions options = BrokerManagerTesting::filesIn(dir);
    options.tlsPaths.directory = dir.file("localdata/tls");
    options.bridgeCaPath = dir.file("localdata/bridge_ca.pem");
    manager = std::make_unique<BrokerManager>(options, "ACCC8E00AB1E");
    BrokerSettings& settings = BrokerManagerTesting::settings(*manager);
    settings.listener = port;
    settings.allowAnonymous = true;
  }
  ~Rig() { manager->shutdown(); }

  BrokerSettings& settings() { return BrokerManagerTesting::settings(*manager); }
  int listener() { return manager->settings().listener; }
  pid_t pid() { return manager->runner().brokerPid(); }

  // A QoS 1 publish the broker acknowledged.
  bool publishes(const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                     std::to_string(listener()), "-t", topic, "-m", payload, "-q", "1"};
    if (retain) argv.push_back("-r");
    return exitedZero(runCommand(argv, nullptr, 10s));
  }

  // A subscriber to `topic` on `port` that has its CONNACK (printed with -d).
  std::unique_ptr<ChildProcess> subscriber(int onPort, const std::string& topic, const std::string& name) {
    ChildProcess::Options options;
    options.logPath = dir.file(name + ".log");
    auto child = std::make_unique<ChildProcess>(
        // Line-buffered, so its CONNACK line shows while it runs.
        std::vector<std::string>{testing_support::onPath("stdbuf"), "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", std::to_string(onPort),
                                 "-t", topic, "-v", "-C", "1"},
        options);
    waitUntil([&] { return child->output().find("CONNACK") != std::string::npos || !child->running(); },
              10s);
    return child;
  }

  size_t reloadLines() {
    size_t count = 0;
    for (const std::string& line : manager->runner().outputLines()) {
      if (line.find("Reloading config.") != std::string::npos) ++count;
    }
    return count;
  }

  // Sends the signal to the broker once it catches it (a broker still
  // opening its listeners would be ended by it), then connects to its
  // listener, which wakes it at once.
  void signalBroker(int sig) {
    const pid_t broker = pid();
    EXPECT_TRUE(waitUntil([&] { return catches(broker, sig); }, 10s)) << "signal " << sig;
    kill(broker, sig);
    portAccepts(listener());
  }

  static bool catches(pid_t process, int sig) {
    const std::string status = readFile("/proc/" + std::to_string(process) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }

  TempDir dir;
  int port = testing_support::freePort();
  std::unique_ptr<BrokerManager> manager;
  int probes = 0;  // numbers each probe's topics, so no probe sees an earlier one's
};

std::string setBlock(Rig& rig, const char* key, const std::string& value) {
  return rig.manager->setBlockSetting(*findBlockSettingRow(key), value);
}

struct ReloadCase {
  const char* name;
  bool reloads;  // the table's column, or the fact written beside the lines
  std::function<void(Rig&)> before;  // the settings the broker starts on
  std::function<void(Rig&)> change;
  std::function<bool(Rig&)> probe;
};

// --- Probes -----------------------------------------------------------------

bool anonymousPublishes(Rig& rig) { return rig.publishes("probe/anonymous", "x"); }

// A publish of `size` bytes is acknowledged.
std::function<bool(Rig&)> publishOf(size_t size) {
  return [size](Rig& rig) { return rig.publishes("probe/size", std::string(size, 'a')); };
}

// MQTT clients connected at once: each sends CONNECT and waits for its
// CONNACK (a refused one is closed by the broker first); all stay until the
// count is made.
int clientsAtOnce(int port, int count) {
  // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, empty client id.
  static const char kConnect[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 0};
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char connack[4] = {};
    pollfd readable = {fd, POLLIN, 0};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, kConnect, sizeof kConnect) == static_cast<ssize_t>(sizeof kConnect) &&
        poll(&readable, 1, 3000) == 1 && recv(fd, connack, sizeof connack, MSG_WAITALL) == 4 &&
        connack[0] == 0x20 && connack[3] == 0) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  for (int fd : held) close(fd);
  return static_cast<int>(held.size());
}

// Mosquitto 2.0.11 lets one more client in for every client that has left
// since it started (the wake-up connects included), whatever the limit: so
// only a limit raised far above what came and went shows.
bool tenClientsAtOnce(Rig& rig) { return clientsAtOnce(rig.listener(), 10) == 10; }

// SIGUSR1 makes a persisting broker write its store.
bool storeWritten(Rig& rig) {
  const std::string store = rig.dir.file("localdata/mosquitto.db");
  unlink(store.c_str());
  rig.publishes("probe/retained", "kept", true);
  rig.signalBroker(SIGUSR1);
  return waitUntil([&] { return access(store.c_str(), F_OK) == 0; }, 4s);
}

// The broker logs a publish it receives (log_type all).
bool publishLogged(Rig& rig) {
  const std::string topic = "probe/logged/" + std::to_string(++rig.probes);
  rig.publishes(topic, "x");
  return waitUntil(
      [&] { return rig.manager->brokerLog().find("'" + topic + "'") != std::string::npos; }, 4s);
}

// A subscriber receives what an anonymous client publishes.
bool subscriberReceives(Rig& rig) {
  const std::string topic = "probe/access/" + std::to_string(++rig.probes);
  auto sub = rig.subscriber(rig.listener(), topic, "access" + std::to_string(rig.probes));
  rig.publishes(topic, "x");
  sub->wait(3s);
  return sub->output().find(topic + " x") != std::string::npos;
}

// --- The TLS listener and the bridge ----------------------------------------

struct Tls {
  explicit Tls(Rig& rig) : ca(rig.dir, "ca") {}
  void install(Rig& rig) {
    ASSERT_TRUE(ca.ok && ca.sign(rig.dir, "server"));
    ASSERT_EQ(rig.manager->writeTlsCertificate(readFile(rig.dir.file("server.crt"))), "");
    ASSERT_EQ(rig.manager->writeTlsKey(readFile(rig.dir.file("server.key"))), "");
  }
  testing_support::TestCa ca;
  int port = testing_support::freePort();
};

// A central broker the bridge forwards "bridged/#" to.
struct Central {
  explicit Central(Rig& rig) {
    testing_support::writeFile(rig.dir.file("central.conf"),
                               "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
    ChildProcess::Options options;
    options.logPath = rig.dir.file("central.log");
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing_support::onPath("mosquitto"), "-c", rig.dir.file("central.conf")},
        options);
    testing_support::waitForPort(port, 10s);
  }
  void bridge(Rig& rig) {
    ASSERT_EQ(setBlock(rig, "bridge_address", "127.0.0.1"), "");
    ASSERT_EQ(setBlock(rig, "bridge_port", std::to_string(port)), "");
    ASSERT_EQ(setBlock(rig, "bridge_topics", "bridged/# out 1"), "");
    ASSERT_EQ(setBlock(rig, "bridge_enabled", "true"), "");
  }
  // A message published on the camera arrives at the central broker.
  bool forwards(Rig& rig) {
    const std::string topic = "bridged/" + std::to_string(++rig.probes);
    auto sub = rig.subscriber(port, topic, "central" + std::to_string(rig.probes));
    // The link may still be coming up: publish until one arrives.
    return waitUntil(
        [&] {
          rig.publishes(topic, "x");
          return sub->wait(300ms) != -1 && sub->output().find(topic + " x") != std::string::npos;
        },
        6s);
  }
  int port = testing_support::freePort();
  std::unique_ptr<ChildProcess> process;
};

void runCase(const ReloadCase& c) {
  SCOPED_TRACE(c.name);
  Rig rig;
  ASSERT_TRUE(rig.manager->loadConfig());
  c.before(rig);
  ASSERT_TRUE(rig.manager->saveConfig());
  ASSERT_TRUE(rig.manager->startBroker());
  const pid_t pid = rig.pid();
  ASSERT_GT(pid, 0) << rig.manager->brokerLog();
  const bool before = c.probe(rig);

  c.change(rig);
  ASSERT_TRUE(rig.manager->saveConfig());
  // SIGHUP whatever the save decided, so the fact itself is tested. The save
  // may have sent one itself: mosquitto loses a SIGHUP that comes while it is
  // still reloading (it clears its flag after the reload), so send again until
  // a reload is logged after ours.
  const size_t reloads = rig.reloadLines();
  bool reloadLogged = false;
  for (int tries = 0; tries < 20 && !reloadLogged; ++tries) {
    rig.signalBroker(SIGHUP);
    reloadLogged = waitUntil([&] { return rig.reloadLines() > reloads; }, 500ms);
  }
  ASSERT_TRUE(reloadLogged) << rig.manager->brokerLog();
  const bool reloaded = c.probe(rig);
  EXPECT_EQ(rig.pid(), pid) << "the reload ended the broker";

  ASSERT_TRUE(rig.manager->stopBroker());
  ASSERT_TRUE(rig.manager->startBroker());
  ASSERT_GT(rig.pid(), 0) << rig.manager->brokerLog();
  const bool restarted = c.probe(rig);

  // The probe tells the change apart at all, and the reload gave what a
  // restart gives exactly where the table says it does.
  if (c.reloads) {
    EXPECT_NE(before, restarted) << "the probe does not see the change";
  }
  EXPECT_EQ(reloaded == restarted, c.reloads)
      << "before " << before << ", reloaded " << reloaded << ", restarted " << restarted << "\n"
      << rig.manager->brokerLog();
}

const bool& reloadColumn(const char* key) { return findSettingRow(key)->reload; }

void set(Rig& rig, const char* key, int32_t value) {
  const SettingRow& row = *findSettingRow(key);
  rig.manager->setSetting(row, value);
  const BrokerSettings now = rig.manager->settings();
  ASSERT_EQ(row.kind == SettingRow::Kind::kNumber ? now.*row.number : int32_t{now.*row.flag}, value)
      << key;
}

TEST(SettingReloadTest, EachRowAndBlockAgainstTheRealBroker) {
  if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
  auto nothing = [](Rig&) {};
  const int otherPort = testing_support::freePort();
  std::shared_ptr<Tls> tls;
  std::shared_ptr<Central> central;
  auto tlsListens = [&](Rig&) { return testing_support::waitForPort(tls->port, 3s); };
  const ReloadCase cases[] = {
      {"listener", reloadColumn("listener"), nothing,
       [&](Rig& rig) { set(rig, "listener", otherPort); },
       [&](Rig&) { return portAccepts(otherPort); }},
      {"max_packet_size smaller", reloadColumn("max_packet_size"), nothing,
       [](Rig& rig) { set(rig, "max_packet_size", 21); }, publishOf(40)},
      {"max_packet_size larger", reloadColumn("max_packet_size"),
       [](Rig& rig) { set(rig, "max_packet_size", 21); },
       [](Rig& rig) { set(rig, "max_packet_size", 5000); }, publishOf(40)},
      {"memory_limit lower", reloadColumn("memory_limit"),
       [](Rig& rig) {
         set(rig, "max_packet_size", 65534);
         set(rig, "memory_limit", 0);
       },
       [](Rig& rig) { set(rig, "memory_limit", 100000); }, publishOf(60000)},
      {"memory_limit lifted", reloadColumn("memory_limit"),
       [](Rig& rig) {
         set(rig, "max_packet_size", 65534);
         set(rig, "memory_limit", 100000);
       },
       [](Rig& rig) { set(rig, "memory_limit", 0); }, publishOf(60000)},
      {"max_connections raised", reloadColumn("max_connections"),
       [](Rig& rig) { set(rig, "max_connections", 1); },
       [](Rig& rig) { set(rig, "max_connections", 50); }, tenClientsAtOnce},
      // At a start it changes nothing a client sees here; a reload leaves the
      // broker refusing the anonymous clients it allows.
      {"per_listener_settings", reloadColumn("per_listener_settings"), nothing,
       [](Rig& rig) { set(rig, "per_listener_settings", 1); }, anonymousPublishes},
      {"allow_anonymous off", reloadColumn("allow_anonymous"), nothing,
       [](Rig& rig) { set(rig, "allow_anonymous", 0); }, anonymousPublishes},
      {"allow_anonymous on", reloadColumn("allow_anonymous"),
       [](Rig& rig) { set(rig, "allow_anonymous", 0); },
       [](Rig& rig) { set(rig, "allow_anonymous", 1); }, anonymousPublishes},
      {"persistence on", reloadColumn("persistence"), [](Rig& rig) { rig.settings().persistence = false; },
       [](Rig& rig) { set(rig, "persistence", 1); }, storeWritten},
      {"persistence off", reloadColumn("persistence"), nothing,
       [](Rig& rig) { rig.manager->setSetting(*findSettingRow("persistence"), 0); }, storeWritten},
      {"log type to all", kLogTypeReloads, nothing,
       [](Rig& rig) { rig.manager->setBrokerDebugLevel(5); }, publishLogged},
      {"log type from all", kLogTypeReloads, [](Rig& rig) { rig.settings().brokerDebugLevel = 5; },
       [](Rig& rig) { rig.manager->setBrokerDebugLevel(4); }, publishLogged},
      {"permission file", true, nothing,
       [](Rig& rig) { ASSERT_EQ(rig.manager->setAnonymousAccess("read $SYS/#"), ""); },
       subscriberReceives},
      // A start is over once the plain listener accepts; the TLS one, opened
      // next, may take a moment more.
      {"TLS block added", kTlsBlockReloads,
       [&](Rig& rig) {
         tls = std::make_shared<Tls>(rig);
         tls->install(rig);
       },
       [&](Rig& rig) { ASSERT_EQ(setBlock(rig, "tls_listener", std::to_string(tls->port)), ""); },
       tlsListens},
      {"TLS block removed", kTlsBlockReloads,
       [&](Rig& rig) {
         tls = std::make_shared<Tls>(rig);
         tls->install(rig);
         ASSERT_EQ(setBlock(rig, "tls_listener", std::to_string(tls->port)), "");
       },
       [&](Rig& rig) { ASSERT_EQ(setBlock(rig, "tls_listener", "0"), ""); },
       tlsListens},
      {"bridge block added", kBridgeBlockReloads,
       [&](Rig& rig) { central = std::make_shared<Central>(rig); },
       [&](Rig& rig) { central->bridge(rig); },
       [&](Rig& rig) { return central->forwards(rig); }},
      {"bridge block removed", kBridgeBlockReloads,
       [&](Rig& rig) {
         central = std::make_shared<Central>(rig);
         central->bridge(rig);
       },
       [&](Rig& rig) { ASSERT_EQ(setBlock(rig, "bridge_enabled", "false"), ""); },
       [&](Rig& rig) { return central->forwards(rig); }},
  };
  for (const ReloadCase& c : cases) {
    runCase(c);
    tls.reset();
    central.reset();
  }
}

// Every row is in the table above.
TEST(SettingReloadTest, EveryRowHasACase) {
  std::vector<std::string> proved = {"listener", "max_packet_size", "memory_limit", "max_connections",
                                     "per_listener_settings", "allow_anonymous", "persistence"};
  for (const SettingRow& row : settingRows()) {
    EXPECT_NE(std::find(proved.begin(), proved.end(), row.key), proved.end()) << row.key;
  }
}

}  // namespace
