// Replacing a file whole: the new content and mode in place, the old file kept
// on every failure with no temporary file left behind, and each step made
// durable in order: the temporary file synced before the rename, the
// directory after it. The order is seen by tracing fsync and rename, which the
// test binary is linked to wrap (-Wl,--wrap).
#include "util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"

// With -Wl,--wrap, these names reach the libc fsync and rename, while the calls to fsync and
// rename in atomic_file.cc land in the __wrap_ functions below.
extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char* from, const char* to);

namespace {

std::mutex traceMutex;
// Null while no SyscallTrace lives, so record then drops the step; traceMutex guards both this
// pointer and the vector it points to.
std::vector<std::string>* trace = nullptr;

void record(const std::string& step) {
  std::lock_guard<std::mutex> lock(traceMutex);
  if (trace) trace->push_back(step);
}

// Reads the descriptor's path from its /proc/self/fd link, so a directory fsync shows the
// directory's path; "?" when the link cannot be read.
std::string pathOf(int fd) {
  char target[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

// The fsync and rename calls made while it lives, each as "fsync <path>" or
// "rename <from> <to>".
class SyscallTrace {
 public:
  // Points the shared trace at steps_. A second trace living at the same time would take the
  // recording over, and whichever dies first stops it for both.
  SyscallTrace() {
    std::lock_guard<std::mutex> lock(traceMutex);
    trace = &steps_;
  }
  ~SyscallTrace() {
    std::lock_guard<std::mutex> lock(traceMutex);
    trace = nullptr;
  }
  // Copies under the lock, since a wrapped call may be appending at the same moment.
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> lock(traceMutex);
    return steps_;
  }

 private:
  std::vector<std::string> steps_;
};

}  // namespace

// The real call runs first, and errno is saved around record because its allocations may change
// errno, while writeTempFile reads errno after a failing fsync.
extern "C" int __wrap_fsync(int fd) {
  int result = __real_fsync(fd);
  int savedErrno = errno;
  record("fsync " + pathOf(fd));
  errno = savedErrno;
  return result;
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  int result = __real_rename(from, to);
  int savedErrno = errno;
  record(std::string("rename ") + from + " " + to);
  errno = savedErrno;
  return result;
}

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFile;

// One name per line of ls output, sorted, without "." and "..", so two listings compare as
// vectors.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::string listing;
  runCommand({"ls", "-A", dir}, &listing);
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    names.push_back(listing.substr(at, end - at));
  }
  return names;
}

// Resolves links in the temporary directory's path so it matches the resolved paths /proc/self/fd
// reports; falls back to the path as given when realpath fails.
std::string realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : path;
  free(resolved);
  return result;
}

TEST(AtomicFileTest, ReplacesWholeAndSyncsBeforeAndAfterTheRename) {
  const struct {
    const char* name;
    bool inTwoHalves;  // writeTempFile, then commitTempFile
    mode_t mode;
  } cases[] = {{"replaceFile", false, 0600}, {"replaceFile", false, 0644}, {"two halves", true, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    TempDir dir;
    const std::string directory = realPath(dir.path());
    const std::string path = directory + "/file.conf";
    // Longer than the new content, so a write in place without truncation would leave a tail and
    // fail the readFile check.
    writeFile(path, "old content that is longer than the new\n");
    const std::vector<std::string> entries = entriesOf(directory);

    // Starts after the setup, so only the calls made by the code under test are recorded.
    SyscallTrace syscalls;
    std::string error;
    if (c.inTwoHalves) {
      std::string tempPath;
      ASSERT_TRUE(writeTempFile(path, "new\n", c.mode, &tempPath, &error)) << error;
      ASSERT_TRUE(commitTempFile(tempPath, path, &error)) << error;
    } else {
      ASSERT_TRUE(replaceFile(path, "new\n", c.mode, &error)) << error;
    }
    EXPECT_EQ(readFile(path), "new\n");
    // fchmod sets the mode exactly, unaffected by the umask, so each case's mode comes back
    // unchanged.
    EXPECT_EQ(fileMode(path), static_cast<int>(c.mode));
    EXPECT_EQ(entriesOf(directory), entries) << "a temporary file was left behind";

    const std::vector<std::string> steps = syscalls.steps();
    ASSERT_FALSE(steps.empty());
    // The rename must be the second to last step, followed only by the directory fsync; the
    // temporary name is taken from it because mkostemp picks the suffix.
    const std::string renameStep = steps.size() >= 2 ? steps[steps.size() - 2] : "";
    const std::string prefix = "rename " + path + ".";
    ASSERT_EQ(renameStep.rfind(prefix, 0), 0u) << renameStep;
    // Skips the 7 characters of "rename " up to the next space: "rename /d/file.conf.Ab3xYz
    // /d/file.conf" gives "/d/file.conf.Ab3xYz".
    const std::string tempPath = renameStep.substr(7, renameStep.find(' ', 7) - 7);
    std::vector<std::string> expected = {"fsync " + tempPath};
    // commitTempFile reopens the temporary file and syncs it a second time.
    if (c.inTwoHalves) expected.push_back("fsync " + tempPath);
    expected.push_back("rename " + tempPath + " " + path);
    expected.push_back("fsync " + directory);
    EXPECT_EQ(steps, expected);
  }
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const struct {
    const char* name;
    const char* target;  // inside the directory
    void (*prepare)(const std::string& dir);
    int error;
  } cases[] = {
      {"read-only directory", "file.conf", [](const std::string& dir) { chmod(dir.c_str(), 0555); },
       EACCES},
      {"missing directory", "gone/file.conf", [](const std::string&) {}, ENOENT},
      {"a directory in the way", "taken", [](const std::string& dir) {
         mkdir((dir + "/taken").c_str(), 0755);
         writeFile(dir + "/taken/inside", "x");
       }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read-only case would not fail for root, so it is skipped.
    if (c.error == EACCES && geteuid() == 0) {
      // Root writes into a read-only directory regardless.
      continue;
    }
    TempDir dir;
    writeFile(dir.file("file.conf"), "old\n");
    c.prepare(dir.path());
    const std::vector<std::string> before = entriesOf(dir.path());

    std::string error;
    errno = 0;
    EXPECT_FALSE(replaceFile(dir.file(c.target), std::string(10000, 'n'), 0644, &error));
    // fail puts the saved errno back after its unlink, so the first failing call's errno reaches
    // the caller.
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(error, std::strerror(c.error));
    EXPECT_EQ(readFile(dir.file("file.conf")), "old\n");
    EXPECT_EQ(entriesOf(dir.path()), before);
    // Gives the directory write permission back after the read-only case.
    chmod(dir.path().c_str(), 0700);
  }
}

// A link is written through: the file it ends in is replaced in its own
// directory, and the link (absolute, relative, chained or dangling) stays.
TEST(AtomicFileTest, WritesThroughSymbolicLinks) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    const char* finalFile;  // where the content lands
    bool exists;
  } cases[] = {
      {"absolute", {{"data/file.conf", "@/elsewhere/real.conf"}}, "elsewhere/real.conf", true},
      {"relative", {{"data/file.conf", "../elsewhere/real.conf"}}, "elsewhere/real.conf", true},
      {"chain", {{"data/file.conf", "hop"}, {"data/hop", "../elsewhere/real.conf"}},
       "elsewhere/real.conf", true},
      {"dangling", {{"data/file.conf", "../elsewhere/new.conf"}}, "elsewhere/new.conf", false},
  };
  for (const auto& c : cases) {
    for (bool inTwoHalves : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inTwoHalves ? ", two halves" : ""));
      TempDir dir;
      mkdir(dir.file("data").c_str(), 0755);
      mkdir(dir.file("elsewhere").c_str(), 0755);
      if (c.exists) writeFile(dir.file(c.finalFile), "old\n");
      for (const auto& [link, target] : c.links) {
        // A leading "@" marks a target made absolute under the temporary directory.
        std::string to = target[0] == '@' ? dir.path() + target.substr(1) : target;
        ASSERT_EQ(symlink(to.c_str(), dir.file(link).c_str()), 0);
      }
      const std::vector<std::string> dataEntries = entriesOf(dir.file("data"));
      std::string error;
      if (inTwoHalves) {
        std::string tempPath;
        ASSERT_TRUE(writeTempFile(dir.file("data/file.conf"), "new\n", 0600, &tempPath, &error));
        const std::string tempDir = tempPath.substr(0, tempPath.rfind('/'));
        // The temporary file lies beside the final file, not beside the link, so the rename stays
        // inside one directory.
        EXPECT_EQ(realPath(tempDir), realPath(dir.file("elsewhere"))) << tempPath;
        ASSERT_TRUE(commitTempFile(tempPath, dir.file("data/file.conf"), &error)) << error;
      } else {
        ASSERT_TRUE(replaceFile(dir.file("data/file.conf"), "new\n", 0600, &error)) << error;
      }
      struct stat st;
      ASSERT_EQ(lstat(dir.file("data/file.conf").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
      EXPECT_EQ(readFile(dir.file(c.finalFile)), "new\n");
      EXPECT_EQ(fileMode(dir.file(c.finalFile)), 0600);
      // The link's directory is unchanged: the link is still there and no temporary file was left
      // beside it.
      EXPECT_EQ(entriesOf(dir.file("data")), dataEntries);
      // Only the final file remains in the target's directory.
      EXPECT_EQ(entriesOf(dir.file("elsewhere")).size(), 1u) << "a temporary file was left";
    }
  }
}

// Temporary files of a process killed before its rename are swept; nothing
// else is, not even names that merely look alike.
TEST(AtomicFileTest, RemovesOnlyLeftoverTemporaryFiles) {
  TempDir dir;
  mkdir(dir.file("data").c_str(), 0755);
  mkdir(dir.file("elsewhere").c_str(), 0755);
  writeFile(dir.file("elsewhere/users.txt"), "a:b\n");
  ASSERT_EQ(symlink("../elsewhere/users.txt", dir.file("data/users.txt").c_str()), 0);
  // One leftover sits beside the link and one beside its target, because the sweep scans both
  // directories.
  const std::vector<std::string> leftovers = {"data/users.txt.Ab3xYz", "elsewhere/users.txt.q1W2e3"};
  // Each name fails the temporary-name match: wrong suffix length (".bak", seven characters), "-"
  // instead of ".", another base name, or a non-alphanumeric suffix character.
  const std::vector<std::string> kept = {"data/users.txt.bak", "data/users.txt.Ab3xYzz",
                                          "data/users.txt-Ab3xYz", "data/other.txt.Ab3xYz",
                                          "data/users.txt.Ab-xYz"};
  for (const std::string& name : leftovers) writeFile(dir.file(name), "a:secret\n");
  for (const std::string& name : kept) writeFile(dir.file(name), "x");
  // Matches the name pattern but is a directory, so it must survive.
  mkdir(dir.file("data/users.txt.dir123").c_str(), 0755);

  std::vector<std::string> removed;
  for (const std::string& path : removeLeftoverTempFiles(dir.file("data/users.txt"))) {
    // Returned paths keep the directory as it was reached; resolving that part lets them compare
    // with realPath of the expected names, and sorting removes the scan order.
    removed.push_back(realPath(path.substr(0, path.rfind('/'))) + path.substr(path.rfind('/')));
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{realPath(dir.path()) + "/" + leftovers[0],
                                                realPath(dir.path()) + "/" + leftovers[1]}));
  for (const std::string& name : leftovers) EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0);
  for (const std::string& name : kept) EXPECT_EQ(readFile(dir.file(name)), "x") << name;
  // The file behind the link keeps its content.
  EXPECT_EQ(readFile(dir.file("data/users.txt")), "a:b\n");
}

}  // namespace
