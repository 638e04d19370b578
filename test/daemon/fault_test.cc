// The real daemon under the faults a camera meets in the field: localdata full
// or read-only, the broker or its password tool missing, the broker killed again
// and again. The daemon is reached through its FastCGI socket like the web
// server reaches it. Faults on the file system are made in a private mount
// namespace (unshare -r -m), so no privileges are needed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::childrenOf;
using testing_support::daemonCommand;
using testing_support::dataUri;
using testing_support::emulated;
using testing_support::escapePlus;
using testing_support::findProcesses;
using testing_support::freePort;
using testing_support::localBrokerConfig;
using testing_support::mqttConnects;
using testing_support::processState;
using testing_support::onPath;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::TestDaemon;
using testing_support::waitUntil;
using testing_support::writeFile;

const char kProbeUser[] = "probe";
const char kProbePassword[] = "probe pw";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string cwdOf(pid_t pid) {
  char target[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::string listing;
  runCommand({"ls", "-A", path}, &listing);
  std::vector<std::string> names;
  std::istringstream in(listing);
  for (std::string name; std::getline(in, name);) names.push_back(name);
  return names;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
    ASSERT_TRUE(daemon_.createUserFile(kProbeUser, kProbePassword));
    chmod(usersPath().c_str(), 0700);
    mkdir(dir().file("bin").c_str(), 0755);
  }

  const TempDir& dir() const { return daemon_.dir(); }
  std::string configPath() const { return daemon_.configPath(); }
  std::string usersPath() const { return daemon_.usersPath(); }

  // Makes a broker tool (mosquitto, mosquitto_passwd) available to the daemon.
  void provideTool(const std::string& name) {
    ASSERT_EQ(symlink(onPath(name).c_str(), dir().file("bin/" + name).c_str()), 0) << name;
  }

  // Starts the daemon with only the provided tools on its PATH. A non-empty
  // `namespaceScript` runs first, as root of a new user and mount namespace, in
  // the working directory; the daemon then runs in that namespace.
  void startDaemon(const std::string& namespaceScript = "") {
    std::vector<std::string> command = daemonCommand();
    command[0] = onPath(command[0]);
    if (!namespaceScript.empty()) {
      std::vector<std::string> wrapped = {onPath("unshare"), "-r", "-m", onPath("sh"), "-c",
                                          "set -e\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n" +
                                              namespaceScript + "\nPATH='" + dir().file("bin") +
                                              "'\nexec \"$@\"",
                                          "sh"};
      wrapped.insert(wrapped.end(), command.begin(), command.end());
      command = wrapped;
    }
    ChildProcess::Options o = daemon_.options();
    o.env["PATH"] = dir().file("bin");
    daemon_.start(command, o);
  }

  std::string get(const std::string& query) { return daemon_.get("?" + query); }
  std::string post(const std::string& query, const std::string& body) {
    return daemon_.post("?" + query, body);
  }

  std::string usersAnswer() {
    return "<users><user><username>probe</username><password>" +
           readFile(usersPath()).substr(std::string("probe:").size(),
                                        readFile(usersPath()).size() - 7) +
           "</password></user></users>";
  }

  int port_ = freePort();
  // "user root" matters only inside a user namespace, where the daemon is root
  // and mosquitto could not drop to its own user; elsewhere mosquitto ignores it.
  TestDaemon daemon_{"ACCC8E00FA17", localBrokerConfig(port_) + "user root\n"};
};

const char kFullTmpfsScript[] =
    "mkdir stage && cp -p localdata/* stage/\n"
    "mount -t tmpfs -o size=64k,mode=0755 tmpfs localdata\n"
    "cp -p stage/* localdata/\n"
    "dd if=/dev/zero of=localdata/filler bs=4096 2>/dev/null || true";

bool userNamespacesWork() {
  static const bool work = [] {
    int status = runCommand({onPath("unshare"), "-r", "-m", onPath("true")});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return work;
}

TEST_F(FaultTest, FullOrReadOnlyLocaldataFailsCleanly) {
  if (!userNamespacesWork()) GTEST_SKIP() << "unshare -r -m is not permitted here";
  const struct {
    const char* name;
    const char* script;
    bool readOnly;  // else full: a change that fits the user file's last page may succeed
    bool onePageFree;  // small changes fit; a 10,000-byte file gets one short write
  } cases[] = {
      {"64 KiB tmpfs, full",
       kFullTmpfsScript, false, false},
      {"read-only",
       "mount --bind localdata localdata\nmount -o remount,bind,ro localdata", true, false},
      {"16 KiB tmpfs, one 4 KiB page free",
       "mkdir stage && cp -p localdata/* stage/\n"
       "mount -t tmpfs -o size=16k,mode=0755 tmpfs localdata\n"
       "cp -p stage/* localdata/\n"
       ": >localdata/filler",
       false, true},
  };
  // More than one page: the first write stops short at the end of the free page.
  const std::string large = "# " + std::string(9986, 'x') + "\nlistener 1\n";
  ASSERT_EQ(large.size(), 10000u);
  provideTool("mosquitto");
  provideTool("mosquitto_passwd");
  // A camera already on this version: its permission file and the
  // configuration's acl_file line are in place before the faults.
  startDaemon();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
  ASSERT_EQ(daemon_.stop(), 0);
  unlink(daemon_.socketPath().c_str());
  const std::string originalConfig = readFile(configPath());
  const std::string originalUsers = readFile(usersPath());
  const std::string unchangedUsers = usersAnswer();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemon(c.script);
    ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
    // localdata as the daemon sees it, inside its namespace.
    const std::string seen = "/proc/" + std::to_string(daemon_.pid()) + "/cwd/localdata";
    ASSERT_EQ(readFile(seen + "/users.txt"), originalUsers);
    const std::vector<std::string> entriesBefore = directoryEntries(seen);

    const int newPort = freePort();
    EXPECT_EQ(get("listener=" + std::to_string(newPort)), "<response>OK</response>");
    EXPECT_EQ(post("uploadConfigBase64", "file=" + escapePlus(dataUri(large))),
              "<response>false</response>");
    if (!c.onePageFree) {
      EXPECT_EQ(get("saveConfig"), "<response>Failed</response>");
      EXPECT_EQ(post("uploadConfigBase64", "file=" + escapePlus(dataUri("listener 1\n"))),
                "<response>false</response>");
      EXPECT_EQ(post("uploadUsersBase64", "file=" + escapePlus(dataUri("intruder:x\n"))),
                "<response>false</response>");
    }
    if (c.readOnly) {
      EXPECT_EQ(get("addUser=newcomer:secret"), unchangedUsers);
      EXPECT_EQ(get("passUser=probe:changed"), unchangedUsers);
      EXPECT_EQ(get("deleteUser=probe"), unchangedUsers);
    }
    EXPECT_NE(get("getStatusXML").find("<save_required>true</save_required>"), std::string::npos);

    EXPECT_EQ(readFile(seen + "/mosquitto.conf"), originalConfig);
    EXPECT_EQ(readFile(seen + "/users.txt"), originalUsers);
    EXPECT_EQ(directoryEntries(seen), entriesBefore) << "a temporary file was left behind";
    EXPECT_NE(daemon_.output().find("Can't write"), std::string::npos) << daemon_.output();
    // The broker runs on with the old files.
    EXPECT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
    EXPECT_TRUE(mqttConnects(port_, kProbeUser, kProbePassword));

    if (!c.readOnly) {
      ASSERT_EQ(unlink((seen + "/filler").c_str()), 0);
      EXPECT_EQ(get("saveConfig"), "<response>OK</response>");
      EXPECT_NE(readFile(seen + "/mosquitto.conf").find("listener " + std::to_string(newPort)),
                std::string::npos);
    }
    int status = daemon_.stop();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    runCommand({"rm", "-rf", dir().file("stage")});
    unlink(daemon_.socketPath().c_str());
  }
  // Nothing reached the real directory underneath.
  EXPECT_EQ(readFile(configPath()), originalConfig);
  EXPECT_EQ(readFile(usersPath()), originalUsers);
}

// The password tool rewrites the user file in place and reports success even
// when the file system refused the write, leaving a cut-off last line; the
// daemon must only ever put a whole file in place.
TEST_F(FaultTest, AccountChangeOnFullLocaldataLeavesTheUserFileWhole) {
  if (!userNamespacesWork()) GTEST_SKIP() << "unshare -r -m is not permitted here";
  // Just under one 4 KiB page of accounts, so the next one needs a new page.
  for (int i = 0; readFile(usersPath()).size() < 3950; ++i) {
    int status = runCommand({onPath("mosquitto_passwd"), "-b", usersPath(),
                             "user" + std::to_string(i), "pw" + std::to_string(i)});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string before = readFile(usersPath());
  provideTool("mosquitto");
  provideTool("mosquitto_passwd");
  startDaemon(kFullTmpfsScript);
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
  const std::string seen = "/proc/" + std::to_string(daemon_.pid()) + "/cwd/localdata";
  ASSERT_EQ(readFile(seen + "/users.txt"), before);

  std::string answer = get("addUser=a_newcomer_with_a_rather_long_name:secret");
  std::string after = readFile(seen + "/users.txt");
  // Either unchanged, or changed whole: never a cut-off line.
  if (after != before) {
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(after.find("a_newcomer_with_a_rather_long_name:$"), before.size()) << after;
  }
  EXPECT_EQ(answer.find("a_newcomer") != std::string::npos, after != before) << answer;
}

TEST_F(FaultTest, MissingBrokerIsRetriedWithPausesWhileTheDaemonServes) {
  provideTool("mosquitto_passwd");
  startDaemon();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();

  // Pauses of 250, 500, 1000 and 2000 ms: about five attempts in four seconds,
  // not hundreds.
  std::this_thread::sleep_for(4s);
  std::string log = daemon_.output();
  // Each attempt says why it failed.
  const std::string failure = "Can't start mosquitto (No such file or directory); next start in";
  size_t attempts = 0;
  for (size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1)) {
    ++attempts;
  }
  EXPECT_GE(attempts, 3u) << log;
  EXPECT_LE(attempts, 8u) << log;

  // No broker process: the status says so while the runner keeps trying.
  EXPECT_EQ(get("getStatus"), "Stopped");
  EXPECT_NE(get("getBrokerXML").find("<state>waiting</state>"), std::string::npos);
  EXPECT_NE(get("getConfigXML").find("<listener>" + std::to_string(port_) + "</listener>"),
            std::string::npos);
  EXPECT_NE(get("addUser=late:comer").find("<username>late</username>"), std::string::npos);

  // Once the broker is installed, the next attempt brings it up.
  provideTool("mosquitto");
  EXPECT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  EXPECT_TRUE(mqttConnects(port_, "late", "comer"));
}

// A broker that ends at once is started again after pauses that double up to
// 8 s and stay there, so one that failed a dozen times is still retried every
// 8 s rather than every few hours.
TEST_F(FaultTest, BackOffPauseStopsGrowingAtEightSeconds) {
  provideTool("mosquitto_passwd");
  const std::string standIn = dir().file("bin/mosquitto");
  writeFile(standIn, "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
  startDaemon();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();

  // The pauses each failure announces: 250 ms doubled up to the 8 s cap, which
  // the seventh announces again after about 16 s in all.
  const std::vector<long> expected = {250, 500, 1000, 2000, 4000, 8000, 8000};
  std::vector<long> pauses;
  auto announced = [&] {
    pauses.clear();
    const std::string log = daemon_.output();
    const std::regex pause("next start in (\\d+) ms");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pause); it != std::sregex_iterator();
         ++it) {
      pauses.push_back(std::stol((*it)[1]));
    }
    return pauses.size() >= expected.size();
  };
  ASSERT_TRUE(waitUntil(announced, 60s)) << daemon_.output();
  pauses.resize(expected.size());
  EXPECT_EQ(pauses, expected) << daemon_.output();
  EXPECT_TRUE(waitUntil([&] { return get("getStatus") == "Stopped"; }, 30s));
}

TEST_F(FaultTest, MissingPasswordToolLeavesAccountsAlone) {
  provideTool("mosquitto");
  startDaemon();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  const std::string users = readFile(usersPath());
  const std::string unchanged = usersAnswer();

  EXPECT_EQ(get("addUser=newcomer:secret"), unchanged);
  EXPECT_EQ(get("passUser=probe:changed"), unchanged);
  EXPECT_EQ(get("deleteUser=probe"), unchanged);
  EXPECT_EQ(get("getUsersXML"), "<users>\n" + unchanged.substr(7, unchanged.size() - 15) +
                                    "</users>\n");
  EXPECT_EQ(readFile(usersPath()), users);
  EXPECT_NE(daemon_.output().find("mosquitto_passwd"), std::string::npos) << daemon_.output();

  // Nothing else broke.
  EXPECT_EQ(get("getStatus"), "Running");
  EXPECT_TRUE(mqttConnects(port_, kProbeUser, kProbePassword));
  EXPECT_EQ(get("restart_required_is_unknown"),
            "<response>Unknown param:restart_required_is_unknown=</response>\n");
}

TEST_F(FaultTest, BrokerKilledRepeatedlyAlwaysComesBack) {
  // A hundred kills take over three minutes (each run must last the 2 s after
  // which a restart is immediate); sanitizer and emulator runs check fewer.
  const int kills = (kSanitized || emulated()) ? 20 : 100;
  provideTool("mosquitto");
  provideTool("mosquitto_passwd");
  startDaemon();
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();

  pid_t broker = daemon_.waitForBroker(port_, 30s);
  ASSERT_NE(broker, -1) << daemon_.output();
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    // A run of 2 s or more is restarted at once; shorter ones back off.
    std::this_thread::sleep_for(2100ms);
    ASSERT_EQ(kill(broker, SIGKILL), 0);
    // Generous: under an emulator beside other tests one restart took over 20 s.
    pid_t next = daemon_.waitForBroker(port_, 60s, broker);
    ASSERT_NE(next, -1) << daemon_.output() << get("getBrokerXML") << "children: "
                        << ::testing::PrintToString(childrenOf(daemon_.pid()));

    // The killed broker was reaped: the daemon's only child is the new one.
    EXPECT_EQ(childrenOf(daemon_.pid()), std::vector<pid_t>{next});
    EXPECT_NE(processState(next), 'Z');
    EXPECT_EQ(processState(broker), 0) << "killed broker " << broker << " not reaped";
    // No broker of ours anywhere but under the daemon.
    for (pid_t pid : findProcesses("mosquitto")) {
      if (cwdOf(pid) == dir().path()) {
        EXPECT_EQ(pid, next) << "orphaned broker " << pid;
      }
    }
    broker = next;
  }
  EXPECT_TRUE(mqttConnects(port_, kProbeUser, kProbePassword));
  EXPECT_EQ(get("getStatus"), "Running");
}

}  // namespace
