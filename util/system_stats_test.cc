/*
 * Tests SystemStats against files written under a temporary directory whose "proc" folder is
 * passed as the proc root, plus one test against the real /proc. Each fixture test writes meminfo,
 * stat and the task's stat and statm files, builds a new SystemStats over that root, and checks
 * the public fields, the rebuilt memInfoXml and the log lines caught by LogCapture. The
 * missing-file tests remove one file at a time to show which figures a failed call has already set
 * and which keep their earlier values.
 */
#include "util/system_stats.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/test_support.h"

namespace {

using testing_support::TempDir;

// The fragment readMemInfo is expected to build, in the order total, free, available, so each case
// checks the XML against the same three numbers as the fields.
std::string memInfoFragment(uint32_t total, uint32_t free, uint32_t available) {
  return "<MemTotal>" + std::to_string(total) + "</MemTotal><MemFree>" + std::to_string(free) +
         "</MemFree><MemAvailable>" + std::to_string(available) + "</MemAvailable>";
}

// A stand-in /proc inside a temporary directory.
class SystemStatsTest : public ::testing::Test {
 protected:
  // The root is created up front so a test that writes nothing, such as the missing-meminfo case,
  // still points at an existing directory.
  SystemStatsTest() : root_(dir_.file("proc")) { std::filesystem::create_directories(root_); }

  void writeProcFile(const std::string& name, const std::string& content) {
    std::filesystem::path path(root_ + "/" + name);
    // Making the parent first lets a name such as "42/stat" be written without creating "42"
    // beforehand.
    std::filesystem::create_directories(path.parent_path());
    testing_support::writeFile(path.string(), content);
  }
  void removeProcFile(const std::string& name) { std::filesystem::remove(root_ + "/" + name); }

  // A task whose name holds a space and a ")", with utime 1500, stime 2500 and
  // vsize 6000000; the system has 600 ticks in all, 100 of them user, 20 nice
  // and 30 system.
  void writeTask(int taskId, const std::string& statm) {
    const std::string id = std::to_string(taskId);
    // utime, stime and vsize are fields 14, 15 and 23 when the name counts as one field; the extra
    // "x)" inside the name makes these values come out right only when fields are counted after
    // the last ")".
    writeProcFile(id + "/stat", id + " (my prog) x) S 1 42 42 0 -1 4194560 120 0 0 0 1500 2500 0 0 "
                                     "20 0 3 0 1234 6000000 150 4294967295 1 1 0 0 0 0 0 0 0\n");
    writeProcFile(id + "/statm", statm);
    // totalTime 600 is the sum of the first eight numbers on the cpu line
    // (100+20+30+400+50+0+0+0); the expected 600 rather than 616 shows the trailing 7 and 9 are
    // left out.
    writeProcFile("stat",
                  "cpu  100 20 30 400 50 0 0 0 7 9\ncpu0 50 10 15 200 25 0 0 0 0 0\nintr 1\n");
  }

  // dir_ is declared before root_ so it is built first; root_'s initializer reads it.
  TempDir dir_;
  std::string root_;
};

TEST_F(SystemStatsTest, ReadMemInfo) {
  struct Case {
    const char* name;
    std::string meminfo;
    uint32_t total, free, available;
    int linesRead;
  };
  const Case cases[] = {
      {"stops after the third key",
       "MemTotal:        1000 kB\nMemFree:          200 kB\nMemAvailable:     300 kB\n"
       "Buffers: 5 kB\nMemFree: 999 kB\n",
       1000, 200, 300, 3},
      {"keys in any order", "MemAvailable: 3 kB\nCached: 9 kB\nMemFree: 2 kB\nMemTotal: 1 kB", 1, 2,
       3, 4},
      {"missing key is read to the end", "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 5 kB\n",
       1000, 200, 0, 3},
      {"none of the keys", "Buffers: 5 kB\nCached: 6 kB\n", 0, 0, 0, 2},
      {"empty file", "", 0, 0, 0, 0},
      {"key not at the start of a line",
       "XMemTotal: 1 kB\n MemFree: 2 kB\nHugeMemAvailable: 3 kB\nmemtotal: 4 kB\n", 0, 0, 0, 4},
      {"MemFree of 0 counts as not found",
       "MemTotal: 1000 kB\nMemFree: 0 kB\nMemAvailable: 300 kB\nBuffers: 5 kB\nMemFree: 7 kB\n"
       "Cached: 6 kB\n",
       1000, 7, 300, 5},
      {"value from the first digit to the first non-digit",
       "MemTotal:\t 123456kB\nMemFree: x12y34 kB\nMemAvailable: kB\n", 123456, 12, 0, 3},
      {"value wraps at 32 bits", "MemTotal: 4294967297 kB\n", 1, 0, 0, 1},
      // Lines cut by the end of a 4096-byte read, the last one without its line end.
      {"lines across reads", "Pad: " + std::string(4084, 'x') + "\nMemTotal: 77 kB\nMemFree: 5 kB\n" +
       std::string(4096, '\n') + "MemAvailable: 6 kB", 77, 5, 6, 4100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProcFile("meminfo", c.meminfo);
    SystemStats stats(root_);
    EXPECT_TRUE(stats.readMemInfo());
    EXPECT_EQ(stats.memTotal, c.total);
    EXPECT_EQ(stats.memFree, c.free);
    EXPECT_EQ(stats.memAvailable, c.available);
    // The line count shows where reading stopped: in the MemFree-of-0 case the zero leaves the key
    // unfound, so the later MemFree of 7 is taken and reading ends after line five, once all three
    // are nonzero.
    EXPECT_EQ(stats.memInfoLinesRead, c.linesRead);
    EXPECT_EQ(stats.memInfoXml, memInfoFragment(c.total, c.free, c.available));
  }
}

TEST_F(SystemStatsTest, SecondReadingReplacesTheFragment) {
  SystemStats stats(root_);
  writeProcFile("meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 300 kB\n");
  ASSERT_TRUE(stats.readMemInfo());
  // The second file lacks a key: its old value must not survive either.
  writeProcFile("meminfo", "MemTotal: 1001 kB\nMemFree: 201 kB\n");
  ASSERT_TRUE(stats.readMemInfo());
  EXPECT_EQ(stats.memInfoXml, memInfoFragment(1001, 201, 0));
}

TEST_F(SystemStatsTest, MissingMemInfoLeavesTheInstanceUnchanged) {
  SystemStats fresh(root_);
  {
    LogCapture log(1);
    EXPECT_FALSE(fresh.readMemInfo());
    // The message names /proc/meminfo as fixed text even though the file looked for is under
    // root_.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't open /proc/meminfo"});
  }
  EXPECT_EQ(fresh.memInfoXml, "");

  SystemStats stats(root_);
  writeProcFile("meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 300 kB\n");
  ASSERT_TRUE(stats.readMemInfo());
  removeProcFile("meminfo");
  // A capture at level 0 records nothing here, while the one at level 1 above caught the message.
  LogCapture log(0);
  EXPECT_FALSE(stats.readMemInfo());
  EXPECT_TRUE(log.lines().empty());
  // A failed second read leaves every figure, the line count and the fragment from the first read.
  EXPECT_EQ(stats.memTotal, 1000u);
  EXPECT_EQ(stats.memFree, 200u);
  EXPECT_EQ(stats.memAvailable, 300u);
  EXPECT_EQ(stats.memInfoLinesRead, 3);
  EXPECT_EQ(stats.memInfoXml, memInfoFragment(1000, 200, 300));
}

TEST_F(SystemStatsTest, SampleTaskReadsAndLogsTheFigures) {
  const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  writeTask(42, "10 5 3 2 0 4 1\n");
  // CpuTime is (1500 + 2500) * 100 / 600 = 666.666667; each KB figure is pages times the page size
  // divided by 1024, so with 4096-byte pages the 10-page size logs as 40.
  const std::vector<std::string> expected = {
      "PID 42 stat, utime=1500, stime=2500, vsize=6000000",
      "CpuTime = 666.666667, UserTime=100,niceTime=20,systemTime=30,totalTime=600",
      "sizeInKB = " + std::to_string(10 * pageSize / 1024) +
          ",residentInKB=" + std::to_string(5 * pageSize / 1024) + ",shareInKB=" +
          std::to_string(3 * pageSize / 1024) + ",textInKB=" + std::to_string(2 * pageSize / 1024) +
          ",libInKB=0,dataInKB=" + std::to_string(4 * pageSize / 1024) +
          ",dtInKB=" + std::to_string(pageSize / 1024),
  };

  SystemStats stats(root_);
  {
    // Nothing is caught at level 4, since the figures are logged at level 5.
    LogCapture log(4);
    EXPECT_TRUE(stats.sampleTask(42));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(stats.utime, 1500u);
  EXPECT_EQ(stats.stime, 2500u);
  EXPECT_EQ(stats.vsize, 6000000u);
  EXPECT_EQ(stats.totalTime, 600u);
  EXPECT_EQ(stats.sizeBytes, 10 * pageSize);
  EXPECT_EQ(stats.residentBytes, 5 * pageSize);
  EXPECT_EQ(stats.shareBytes, 3 * pageSize);
  EXPECT_EQ(stats.textBytes, 2 * pageSize);
  EXPECT_EQ(stats.libBytes, 0u);
  EXPECT_EQ(stats.dataBytes, 4 * pageSize);
  EXPECT_EQ(stats.dtBytes, pageSize);

  {
    LogCapture log(5);
    EXPECT_TRUE(SystemStats(root_).sampleTask(42));
    EXPECT_EQ(log.lines(), expected);
  }

  // With no ticks counted the percentage is not finite, and still logged.
  writeProcFile("stat", "cpu  0 0 0 0\n");
  LogCapture log(5);
  // With every cpu tick zero the division gives inf; sampleTask still succeeds and logs all three
  // lines.
  EXPECT_TRUE(SystemStats(root_).sampleTask(42));
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[1], "CpuTime = inf, UserTime=0,niceTime=0,systemTime=0,totalTime=0");
}

TEST_F(SystemStatsTest, SampleTaskStopsAtTheFirstFileThatIsMissing) {
  writeTask(42, "10 5 3 2 0 4 1\n");
  {
    LogCapture log(1);
    // An id with no directory fails at its stat file, and the message gives the full path under
    // root_.
    EXPECT_FALSE(SystemStats(root_).sampleTask(4242));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't open stat file " + root_ + "/4242/stat"});
  }
  {
    LogCapture log(0);
    EXPECT_FALSE(SystemStats(root_).sampleTask(-7));
    EXPECT_TRUE(log.lines().empty());
  }

  // Without statm the message is fixed text; the figures from the two stat files read before it
  // are already set, while the statm sizes stay 0.
  removeProcFile("42/statm");
  {
    LogCapture log(1);
    SystemStats stats(root_);
    EXPECT_FALSE(stats.sampleTask(42));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't open /proc/[PID]/stat"});
    EXPECT_EQ(stats.utime, 1500u);
    EXPECT_EQ(stats.totalTime, 600u);
    EXPECT_EQ(stats.sizeBytes, 0u);
  }

  // Without /proc/stat the task's vsize is already set but totalTime stays 0.
  removeProcFile("stat");
  LogCapture log(1);
  SystemStats stats(root_);
  EXPECT_FALSE(stats.sampleTask(42));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't open /proc/stat"});
  EXPECT_EQ(stats.vsize, 6000000u);
  EXPECT_EQ(stats.totalTime, 0u);
}

TEST_F(SystemStatsTest, ByteFiguresWrapAtThirtyTwoBits) {
  const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages this is 1048579 pages, whose 4294979584 bytes wrap to 12288, three pages.
  const uint64_t pagesPast4GiB = (uint64_t{1} << 32) / pageSize + 3;
  writeTask(42, std::to_string(pagesPast4GiB) + " 1 1 1 1 1 1\n");
  SystemStats stats(root_);
  EXPECT_TRUE(stats.sampleTask(42));
  EXPECT_EQ(stats.sizeBytes, 3 * pageSize);
  EXPECT_EQ(stats.residentBytes, pageSize);
}

TEST_F(SystemStatsTest, TokenThatIsNotANumberEndsTheParse) {
  const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // In statm the "x" ends the parse, so resident keeps its 5 pages while shared and every later
  // figure stay 0; in stat "-3" ends it at stime, and vsize, past the line's end, stays 0.
  writeTask(42, "10 5 x 2 0 4 1\n");
  writeProcFile("42/stat", "42 (short) S 1 42 42 0 -1 4194560 120 0 0 0 1500 -3\n");
  SystemStats stats(root_);
  EXPECT_TRUE(stats.sampleTask(42));
  EXPECT_EQ(stats.utime, 1500u);
  EXPECT_EQ(stats.stime, 0u);
  EXPECT_EQ(stats.vsize, 0u);
  EXPECT_EQ(stats.residentBytes, 5 * pageSize);
  EXPECT_EQ(stats.shareBytes, 0u);
  EXPECT_EQ(stats.dtBytes, 0u);
}

TEST(SystemStatsRealProcTest, SamplesOwnThread) {
  SystemStats stats;
  // gettid gives the calling thread's id, which has its own /proc entry; against live values only
  // nonzero results can be checked.
  EXPECT_TRUE(stats.sampleTask(static_cast<int32_t>(syscall(SYS_gettid))));
  EXPECT_NE(stats.totalTime, 0u);
  EXPECT_NE(stats.residentBytes, 0u);
  EXPECT_TRUE(stats.readMemInfo());
  EXPECT_NE(stats.memTotal, 0u);
}

}  // namespace
