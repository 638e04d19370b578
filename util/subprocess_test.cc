// Child programs without a shell: how their end is reported (a tool that exits
// 1, one killed by a signal, one that is missing), arguments passed byte for
// byte, and no descriptor of ours crossing into the child or left open here.
#include "util/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace {

using testing_support::childrenOf;
using testing_support::descriptorsOf;
using testing_support::readFile;
using testing_support::TempDir;

TEST(SubprocessTest, EndOfTheChildIsReportedAsItWas) {
  const struct {
    std::vector<std::string> argv;
    bool clean;
    const char* description;
  } cases[] = {
      {{"true"}, true, "exit status 0"},
      {{"sh", "-c", "exit 1"}, false, "exit status 1"},
      {{"sh", "-c", "kill -TERM $$"}, false, "signal 15 (SIGTERM)"},
      {{"/nonexistent/qev-program"}, false, "not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    int status = runProcess(c.argv);
    EXPECT_EQ(exitedCleanly(status), c.clean);
    EXPECT_EQ(describeWaitStatus(status), c.description);
  }
  // A program that is not there fails the spawn itself, and no child is left.
  errno = 0;
  EXPECT_EQ(spawnProcess({"/nonexistent/qev-program"}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(childrenOf(getpid()).empty());
}

TEST(SubprocessTest, ArgumentsArriveByteForByte) {
  TempDir dir;
  const std::vector<std::string> arguments = {"two words", "", "$HOME", "'quoted'", "a\nb", "*"};
  std::vector<std::string> argv = {"sh", "-c", "printf '%s|' \"$@\" >\"$0\"", dir.file("out")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ASSERT_TRUE(exitedCleanly(runProcess(argv)));
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + "|";
  EXPECT_EQ(readFile(dir.file("out")), expected);
}

TEST(SubprocessTest, NoDescriptorCrossesIntoTheChildOrStaysOpenHere) {
  // A descriptor without close-on-exec, as a library may leave one.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  const std::map<int, std::string> before = descriptorsOf(getpid());

  pid_t child = spawnProcess({"sleep", "30"});
  ASSERT_GT(child, 0);
  // Until the exec the child is a copy of us, descriptors and all.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; },
      std::chrono::seconds(5)));
  // The new program's loader opens its libraries for a moment after the exec:
  // wait for those to close; a descriptor that crossed stays open.
  std::map<int, std::string> childDescriptors;
  testing_support::waitUntil(
      [&] {
        childDescriptors = descriptorsOf(child);
        return childDescriptors.empty() || childDescriptors.rbegin()->first <= 2;
      },
      std::chrono::seconds(5));
  kill(child, SIGKILL);
  waitForProcess(child);
  for (const auto& [fd, target] : childDescriptors) {
    EXPECT_LE(fd, 2) << fd << " -> " << target << " reached the child";
  }

  runProcess({"sh", "-c", "exit 1"});
  spawnProcess({"/nonexistent/qev-program"});
  EXPECT_EQ(descriptorsOf(getpid()), before);
  close(inherited[0]);
  close(inherited[1]);
}

// The child starts clean of the daemon's signal set-up (libfcgi ignores
// SIGPIPE; a thread may block signals) and in its own process group.
TEST(SubprocessTest, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  struct sigaction ignore = {}, previousAction = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousAction), 0);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  pid_t child = spawnProcess({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGPIPE, &previousAction, nullptr);
  ASSERT_GT(child, 0);
  const std::string status = "/proc/" + std::to_string(child) + "/status";
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; },
      std::chrono::seconds(5)));
  const std::string fields = readFile(status);
  const pid_t group = getpgid(child);
  kill(child, SIGKILL);
  waitForProcess(child);
  EXPECT_NE(fields.find("SigIgn:\t0000000000000000\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("SigBlk:\t0000000000000000\n"), std::string::npos) << fields;
  EXPECT_EQ(group, child);
}

}  // namespace
